#include "ui/rights_box.h"

#include "platform/self_path.h"
#include "ui/i18n.h"
#include "utils/log.h"

#include <QMessageBox>

namespace brinova {

namespace {

QString executable()
{
    return QString::fromStdString(platform::current_executable_path().string());
}

// The command that gives the installed program the rights it needs without root.
std::string capability_hint()
{
    return "请以 root 身份运行，或授予本程序网络权限: sudo setcap cap_net_admin,cap_net_raw+ep " +
           executable().toStdString();
}

// A build folder's binary can be changed by its user: rights set on it would
// be anyone's who can write there. Root, or the install the README describes.
std::string source_run_hint()
{
    return "请通过 sudo 以 root 身份运行: sudo " + executable().toStdString() +
           "；或按 README 的说明安装到 root 的文件夹并只授予 brinova 组网络权限（勿对构建文件夹中的程序使用 setcap）";
}

}  // namespace

std::unique_ptr<QMessageBox> make_rights_box(RightsBox box)
{
    const bool source = box == RightsBox::source_run;
    QString text;
    switch (box) {
    case RightsBox::needed:
        text = brinova::tr(QStringLiteral("rights_box_needed"), {{QStringLiteral("path"), executable()}});
        break;
    case RightsBox::needed_source_run:
        text = brinova::tr(QStringLiteral("rights_box_needed_source"), {{QStringLiteral("path"), executable()}});
        break;
    case RightsBox::refused:
        text = brinova::tr(QStringLiteral("rights_box_refused"));
        break;
    case RightsBox::source_run:
        text = brinova::tr(QStringLiteral("rights_box_source"));
        break;
    }
    auto message = std::make_unique<QMessageBox>(
        source ? QMessageBox::Information : QMessageBox::Critical,
        brinova::tr(source ? QStringLiteral("rights_box_source_title") : QStringLiteral("rights_box_title")), text,
        source ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok);
    message->setDefaultButton(QMessageBox::Ok);
    return message;
}

bool show_rights_box(RightsBox box)
{
    return make_rights_box(box)->exec() == QMessageBox::Ok && box == RightsBox::source_run;
}

int refuse_start_without_rights(bool packaged, bool refused_before, const std::function<bool()>& elevate)
{
    if (refused_before) {
        print_warn("权限拦截：管理员授权被拒绝或取消");
        show_rights_box(RightsBox::refused);
        return 1;
    }
    if (packaged) {
        print_warn("权限拦截：打包程序未获得管理员权限");
        // The installed program asks the desktop for root through polkit and
        // leaves the rest to the new instance; without polkit it explains.
        if (!elevate()) {
            print_error(capability_hint());
            show_rights_box(RightsBox::needed);
        }
        return 1;
    }
    print_info("源码运行环境：正在请求本地提权重启...");
    print_error("需要管理员权限: Brinova 需要管理员权限来修改网卡配置与路由。");
    print_error(source_run_hint());
    if (show_rights_box(RightsBox::source_run) && !elevate())
        show_rights_box(RightsBox::needed_source_run);
    return 1;
}

}  // namespace brinova
