// The kit gallery's pages: every kit widget, as the program's pages use them.
#include "kit_gallery_pages.h"

#include "ui/kit/card_widget.h"
#include "ui/kit/check_box.h"
#include "ui/kit/combo_box.h"
#include "ui/kit/flow_layout.h"
#include "ui/kit/fluent_icon.h"
#include "ui/kit/fluent_label.h"
#include "ui/kit/fluent_window.h"
#include "ui/kit/icon_widget.h"
#include "ui/kit/info_badge.h"
#include "ui/kit/info_bar.h"
#include "ui/kit/line_edit.h"
#include "ui/kit/mask_dialog.h"
#include "ui/kit/progress_ring.h"
#include "ui/kit/push_button.h"
#include "ui/kit/scroll_area.h"
#include "ui/kit/segmented_widget.h"
#include "ui/kit/setting_card.h"
#include "ui/kit/spin_box.h"
#include "ui/kit/switch_button.h"
#include "ui/kit/table_widget.h"
#include "ui/kit/theme.h"
#include "ui/kit/tool_tip.h"
#include "ui/kit/window_effect.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

using namespace brinova::kit;

namespace brinova::kit_gallery {
namespace {

// Each entry is both the key for FluentIcon::fromName() and the caption under the icon. The lookup
// result is dereferenced directly, so a name added here must be one that fromName() knows.
const char* const kIconNames[] = {"ADD", "APPLICATION", "BLOCK", "BRUSH", "CANCEL", "CERTIFICATE", "CLOSE",
                                  "CONNECT", "CONSTRACT", "DELETE", "DICTIONARY", "DOCUMENT", "EMBED", "FOLDER",
                                  "GITHUB", "GLOBAL", "GLOBE", "HISTORY", "HOME", "INFO", "IOT", "LANGUAGE",
                                  "LINK", "PALETTE", "POWER_BUTTON", "SETTING", "SPEED_HIGH", "SYNC", "TILES",
                                  "UPDATE", "WIFI"};

// A scrolling page with a vertical layout, as the program's pages build theirs.
QVBoxLayout* scroll_page(QWidget* page) {
    // Fills the page with one scroll area and returns the layout of the container inside it, not
    // that of the page. Callers add their widgets to the returned layout; anything added to the
    // page's own layout would stay outside the scrolling part.
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new SingleDirectionScrollArea(page, Qt::Vertical);
    // Lets the container follow the width of the viewport. Without it the container would stay at
    // its own preferred size however wide the window is.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* container = new QWidget(scroll);
    // Both the area and its container have to be transparent, otherwise either of them would hide
    // the window's backdrop.
    container->setStyleSheet(QStringLiteral("background: transparent;"));
    // Hands the container over to the scroll area, which deletes it together with itself.
    scroll->setWidget(container);
    outer->addWidget(scroll);
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(14);
    return layout;
}

// The page is created without a parent and handed to the window in build_window(). Its object name
// serves as part of the screenshot file names and as the key by which the focus ring pictures find
// the page.
QWidget* basics_page() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("basicsPage"));
    QVBoxLayout* l = scroll_page(page);
    l->addWidget(new TitleLabel(QStringLiteral("Labels · 标签")));
    auto* hero_row = new QHBoxLayout();
    auto* hero = new DisplayLabel(QStringLiteral("12.34"));
    // The two arguments are the colours for the light and the dark theme, here the same accent. It
    // is read while the page is built, so the theme colour has to be set before that.
    hero->setTextColor(themeColor(), themeColor());
    auto* unit = new SubtitleLabel(QStringLiteral("MB/s"));
    // Two alignments work together: this one places the text inside its label, the one given to
    // the row places the label at the bottom. The small unit then sits at the foot of the tall
    // number instead of at its middle.
    unit->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    hero_row->addWidget(hero);
    hero_row->addWidget(unit, 0, Qt::AlignBottom);
    // The stretch takes up the spare width, so the number and its unit stay together at the left.
    // The other rows of the page end in one for the same reason.
    hero_row->addStretch(1);
    l->addLayout(hero_row);
    l->addWidget(new SubtitleLabel(QStringLiteral("Subtitle — 副标题")));
    l->addWidget(new StrongBodyLabel(QStringLiteral("Strong body — 以太网 (Ethernet)")));
    l->addWidget(new BodyLabel(QStringLiteral("Body text: 多网卡叠加加速，SOCKS5 与 HTTP 代理。")));
    auto* grey = new BodyLabel(QStringLiteral("Custom colours #737373 / #b3b3b3"));
    grey->setTextColor(QColor("#737373"), QColor("#b3b3b3"));
    l->addWidget(grey);
    auto* critical = new BodyLabel(QStringLiteral("Critical foreground: 名称重复"));
    // Asks for both variants by name instead of the colour of the current theme, so the label has
    // the right one after a theme switch too.
    critical->setTextColor(FluentSystemColor::CRITICAL_FOREGROUND.color(Theme::LIGHT),
                           FluentSystemColor::CRITICAL_FOREGROUND.color(Theme::DARK));
    l->addWidget(critical);
    l->addWidget(new CaptionLabel(QStringLiteral("Caption: SOCKS 10800 · HTTP 10801")));

    l->addWidget(new SubtitleLabel(QStringLiteral("Buttons")));
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(10);
    buttons->addWidget(new PushButton(QStringLiteral("Select all")));
    buttons->addWidget(new PushButton(FluentIcon::SYNC, QStringLiteral("刷新")));
    buttons->addWidget(new PrimaryPushButton(FluentIcon::SPEED_HIGH, QStringLiteral("Start check")));
    buttons->addWidget(new TransparentPushButton(FluentIcon::DELETE, QStringLiteral("Remove selected")));
    auto* tool = new TransparentToolButton(FluentIcon::SYNC);
    // The button has no text, so the tool tip is what tells the user its purpose.
    tool->setToolTip(QStringLiteral("Rescan adapters"));
    buttons->addWidget(tool);
    // A primary and a plain button are both shown disabled, as the two have separate looks to
    // compare.
    auto* disabled = new PrimaryPushButton(FluentIcon::ADD, QStringLiteral("Disabled"));
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    auto* disabled_plain = new PushButton(QStringLiteral("Disabled"));
    disabled_plain->setEnabled(false);
    buttons->addWidget(disabled_plain);
    buttons->addStretch(1);
    l->addLayout(buttons);

    l->addWidget(new SubtitleLabel(QStringLiteral("Badges, ring, separator")));
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    row->addWidget(InfoBadge::info(QStringLiteral("not checked")));
    // Created with a null parent. The badge gets its parent from the layout, once the row is part
    // of the layout installed on the container.
    row->addWidget(InfoBadge::make(QStringLiteral("available"), nullptr, InfoLevel::SUCCESS));
    row->addWidget(InfoBadge::make(QStringLiteral("unstable"), nullptr, InfoLevel::WARNING));
    row->addWidget(InfoBadge::make(QStringLiteral("不可用"), nullptr, InfoLevel::ERROR));
    auto* ring = new IndeterminateProgressRing();
    ring->setFixedSize(24, 24);
    row->addWidget(ring);
    auto* wifi = new IconWidget(FluentIcon::WIFI);
    wifi->setFixedSize(22, 22);
    row->addWidget(wifi);
    row->addStretch(1);
    l->addLayout(row);
    l->addWidget(new HorizontalSeparator());

    l->addWidget(new SubtitleLabel(QStringLiteral("Icons")));
    // The icons get a host widget with a layout of its own, so that they can flow over several
    // lines while the page itself stays a simple column.
    auto* icon_host = new QWidget();
    auto* flow = new FlowLayout(icon_host, false);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->setHorizontalSpacing(16);
    flow->setVerticalSpacing(16);
    for (const char* name : kIconNames) {
        auto* cell = new QWidget();
        auto* v = new QVBoxLayout(cell);
        v->setContentsMargins(0, 0, 0, 0);
        auto* icon = new IconWidget(FluentIcon::fromName(QString::fromLatin1(name))->icon());
        icon->setFixedSize(28, 28);
        v->addWidget(icon, 0, Qt::AlignHCenter);
        auto* caption = new CaptionLabel(QString::fromLatin1(name));
        // The same width for every cell, whatever the length of its name, keeps the icons in even
        // columns: INFO takes as much room as CERTIFICATE.
        caption->setFixedWidth(96);
        caption->setAlignment(Qt::AlignHCenter);
        v->addWidget(caption);
        flow->addWidget(cell);
    }
    l->addWidget(icon_host);
    // Takes the height that is left when the viewport is taller than the content, so the widgets
    // stay at the top instead of spreading out.
    l->addStretch(1);
    return page;
}

QWidget* inputs_page() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("inputsPage"));
    QVBoxLayout* l = scroll_page(page);
    l->addWidget(new TitleLabel(QStringLiteral("Inputs · 输入")));
    // Stands outside the group it locks. Inside, it would be disabled along with the rest and
    // could not be switched back.
    auto* lock = new SwitchButton();
    lock->setOnText(QStringLiteral("Locked"));
    lock->setOffText(QStringLiteral("Editable"));
    // The visible text names only the current state, so a screen reader needs this to tell what is
    // being switched.
    lock->setAccessibleName(QStringLiteral("Lock the inputs below"));
    l->addWidget(lock);

    auto* group = new QWidget();
    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    // Next free grid row, shared by reference with the lambda below and advanced by it alone.
    int r = 0;
    // Places a label and its control in one grid row and then moves on. The label uses r as it is
    // and the control uses r++ in a later statement, so both land in the same row: the first call
    // fills cells 0,0 and 0,1 and leaves r at 1. Controls must therefore be added in the order
    // they are to appear.
    auto add = [&](const QString& label, QWidget* w) {
        auto* name = new BodyLabel(label);
        name->setBuddy(w);  // the row's label names its control
        grid->addWidget(name, r, 0);
        // The alignment keeps the control at its own width; without it the control would be
        // stretched over the whole cell.
        grid->addWidget(w, r++, 1, Qt::AlignLeft);
    };
    auto* combo = new ComboBox();
    // The second argument is data kept with the entry and not shown. It gives a stable key, while
    // the visible text can be translated.
    combo->addItem(QStringLiteral("自动 (Auto)"), QStringLiteral("auto"));
    combo->addItem(QStringLiteral("Cloudflare"), QStringLiteral("cloudflare"));
    combo->addItem(QStringLiteral("阿里 DNS"), QStringLiteral("alidns"));
    add(QStringLiteral("ComboBox"), combo);
    auto* edit = new LineEdit();
    edit->setPlaceholderText(QStringLiteral("Rule name · 规则名"));
    edit->setFixedWidth(240);
    add(QStringLiteral("LineEdit"), edit);
    auto* bad = new LineEdit();
    bad->setText(QStringLiteral("chrome.exe"));
    bad->setError(true);
    bad->setFixedWidth(240);
    add(QStringLiteral("LineEdit (error)"), bad);
    auto* search = new SearchLineEdit();
    search->setPlaceholderText(QStringLiteral("搜索进程名"));
    search->setText(QStringLiteral("steam"));
    search->setFixedWidth(240);
    add(QStringLiteral("SearchLineEdit"), search);
    auto* spin = new SpinBox();
    // The range comes before the value. A Qt spin box clamps to its range, which ends at 99 by
    // default, so the other order would lose 10800.
    spin->setRange(1, 65534);
    spin->setValue(10800);
    spin->setFixedWidth(142);
    spin->setToolTip(QStringLiteral("Weight: share of new connections"));
    // Installing a filter does not pass on ownership, so the filter is made a child of the spin
    // box and is deleted with it.
    spin->installEventFilter(new ToolTipFilter(spin));
    add(QStringLiteral("SpinBox + ToolTipFilter"), spin);
    // A grid row takes a single widget, so several boxes are wrapped in one host. The radio
    // buttons below are handled alike.
    auto* checks = new QWidget();
    auto* ch = new QHBoxLayout(checks);
    ch->setContentsMargins(0, 0, 0, 0);
    auto* c1 = new CheckBox();
    c1->setChecked(true);
    // A box without text gives assistive tools nothing to read, so its name is set here. The third
    // box needs none because it has text.
    c1->setAccessibleName(QStringLiteral("Checked, no text"));
    ch->addWidget(c1);
    auto* c2 = new CheckBox();
    c2->setAccessibleName(QStringLiteral("Unchecked, no text"));
    ch->addWidget(c2);
    ch->addWidget(new CheckBox(QStringLiteral("With text 文字")));
    add(QStringLiteral("CheckBox"), checks);
    auto* radios = new QWidget();
    auto* rh = new QHBoxLayout(radios);
    rh->setContentsMargins(0, 0, 0, 0);
    auto* r1 = new RadioButton(QStringLiteral("Minimise to tray · 最小化到托盘"));
    auto* r2 = new RadioButton(QStringLiteral("Exit"));
    // The group is no widget and takes no space; it links the two buttons so that checking one
    // clears the other. As a child of the host it is deleted with them.
    auto* bg = new QButtonGroup(radios);
    bg->addButton(r1, 0);
    bg->addButton(r2, 1);
    r1->setChecked(true);
    rh->addWidget(r1);
    rh->addWidget(r2);
    add(QStringLiteral("RadioButton"), radios);
    auto* sw = new SwitchButton();
    sw->setChecked(true);
    add(QStringLiteral("SwitchButton"), sw);
    auto* sw2 = new SwitchButton();
    sw2->setOnText(QString());
    sw2->setOffText(QString());
    add(QStringLiteral("SwitchButton (no text)"), sw2);
    auto* seg = new SegmentedWidget();
    seg->addItem(QStringLiteral("proxy"), QStringLiteral("系统代理"));
    seg->addItem(QStringLiteral("tun"), QStringLiteral("虚拟网卡 (TUN)"));
    // Selects by key and not by the visible text, so the item has to be added first. The focus
    // ring pictures read the same key back to find the current segment.
    seg->setCurrentItem(QStringLiteral("tun"));
    add(QStringLiteral("SegmentedWidget"), seg);
    l->addWidget(group);
    // Inverted, because a switch that is on means locked. Disabling the group disables all the
    // controls in it with one call. The signal comes on a change only, and the switch starts off,
    // so the inputs start out editable. The group is the context object, which ends the connection
    // when it is destroyed.
    QObject::connect(lock, &SwitchButton::checkedChanged, group, [group](bool on) { group->setEnabled(!on); });
    l->addStretch(1);
    return page;
}

QWidget* cards_page() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("cardsPage"));
    QVBoxLayout* l = scroll_page(page);
    l->addWidget(new TitleLabel(QStringLiteral("Cards · 卡片")));
    auto* cards = new QHBoxLayout();
    cards->setSpacing(14);
    auto* elevated = new ElevatedCardWidget();
    // Both cards get the same fixed size, so that their frames and shadows can be compared side by
    // side.
    elevated->setFixedSize(300, 96);
    auto* el = new QHBoxLayout(elevated);
    el->setContentsMargins(16, 12, 16, 12);
    auto* ei = new IconWidget(FluentIcon::CONNECT);
    ei->setFixedSize(18, 18);
    el->addWidget(ei);
    auto* texts = new QVBoxLayout();
    texts->addWidget(new StrongBodyLabel(QStringLiteral("宽带连接 (PPPoE)")));
    texts->addWidget(new CaptionLabel(QStringLiteral("10.0.0.2 · gateway 10.0.0.1")));
    // The stretch factor gives the texts all the room between icon and badge, which pushes the
    // badge to the right edge of the card.
    el->addLayout(texts, 1);
    el->addWidget(InfoBadge::make(QStringLiteral("available"), nullptr, InfoLevel::SUCCESS));
    cards->addWidget(elevated);
    auto* card = new CardWidget();
    card->setFixedSize(300, 96);
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(16, 12, 16, 12);
    cl->addWidget(new StrongBodyLabel(QStringLiteral("CardWidget")));
    auto* note = new BodyLabel(QStringLiteral("Plain card with a wrapped body text inside it."));
    // The card is 300 wide with margins of 16 on both sides, which leaves 268 for the text.
    // Wrapping lets it continue on a second line instead of being cut off.
    note->setWordWrap(true);
    cl->addWidget(note);
    cards->addWidget(card);
    cards->addStretch(1);
    l->addLayout(cards);

    auto* settings = new SettingCardGroup(QStringLiteral("Global · 全局"));
    auto* lang = new SettingCard(FluentIcon::LANGUAGE, QStringLiteral("Language · 语言"),
                                 QStringLiteral("Takes effect after a restart"));
    auto* lang_combo = new ComboBox(lang);
    lang_combo->addItem(QStringLiteral("简体中文"), QStringLiteral("zh"));
    lang_combo->addItem(QStringLiteral("English"), QStringLiteral("en"));
    // Controls are appended to the card's own row, to the right of its title. The 16 px added
    // after them keep the control off the card's edge, so the spacing has to come last.
    lang->hBoxLayout->addWidget(lang_combo, 0, Qt::AlignRight);
    lang->hBoxLayout->addSpacing(16);
    settings->addSettingCard(lang);
    auto* mica = new SwitchSettingCard(FluentIcon::BRUSH, QStringLiteral("Window material"),
                                       QStringLiteral("Translucent backdrop on windows and popups"));
    mica->setChecked(true);
    settings->addSettingCard(mica);
    // The button text is a single ellipsis character, given by its code point.
    auto* path = new PushSettingCard(QString(QChar(0x2026)), FluentIcon::FOLDER, QStringLiteral("Configuration file"),
                                     QStringLiteral("/home/user/.brinova/config.json"));
    settings->addSettingCard(path);
    auto* port = new SettingCard(FluentIcon::CONNECT, QStringLiteral("Ports"), QString());
    auto* sp = new SpinBox(port);
    sp->setRange(1, 65534);
    sp->setValue(10800);
    // The order of the calls is the order from left to right: caption, a gap of 10, the spin box,
    // then the margin of 16.
    port->hBoxLayout->addWidget(new CaptionLabel(QStringLiteral("SOCKS"), port), 0, Qt::AlignRight);
    port->hBoxLayout->addSpacing(10);
    port->hBoxLayout->addWidget(sp, 0, Qt::AlignRight);
    port->hBoxLayout->addSpacing(16);
    settings->addSettingCard(port);
    l->addWidget(settings);
    l->addStretch(1);
    return page;
}

QWidget* table_page() {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("tablePage"));
    QVBoxLayout* l = scroll_page(page);
    l->addWidget(new TitleLabel(QStringLiteral("Table and list · 表格")));
    auto* table = new TableWidget();
    table->setAccessibleName(QStringLiteral("Domain rules"));
    table->setBorderVisible(true);
    table->setBorderRadius(8);
    table->setWordWrap(false);
    // The columns have to exist before the header calls below, which address sections by their
    // index.
    table->setColumnCount(3);
    table->setRowCount(0);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(40);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setHorizontalHeaderLabels({QStringLiteral("Adapter · 网卡"), QStringLiteral("Domain"), QString()});
    // The outer columns are fixed at 180 and 120 and the middle one takes the rest. A table with
    // 1000 px for its columns gives the domain 700, and only that column changes when the window
    // is resized.
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    table->horizontalHeader()->resizeSection(0, 180);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    table->horizontalHeader()->resizeSection(2, 120);
    table->setMinimumHeight(260);
    const QStringList rows[] = {{QStringLiteral("以太网"), QStringLiteral("example.com")},
                                {QStringLiteral("WLAN"), QStringLiteral("blocked.example.org")},
                                {QStringLiteral("宽带连接"), QStringLiteral("cdn.example.net")}};
    for (const QStringList& row : rows) {
        // The count before the insertion is the index of the new last row, so the rows land at 0,
        // 1 and 2 in the order of the array.
        const int i = table->rowCount();
        table->insertRow(i);
        table->setRowHeight(i, 40);
        auto* a = new BodyLabel(row[0], table);
        a->setContentsMargins(8, 0, 0, 0);
        // The table takes ownership of a cell widget. Cells here hold widgets instead of items, so
        // their text has to be read from the widget and not through item().
        table->setCellWidget(i, 0, a);
        auto* d = new LineEdit(table);
        d->setText(row[1]);
        table->setCellWidget(i, 1, d);
        table->setCellWidget(i, 2, new TransparentPushButton(FluentIcon::CLOSE, QStringLiteral("Remove"), table));
    }
    // Selects the middle one of the three rows, so that the selected look can be compared with a
    // plain row above and below.
    table->selectRow(1);
    l->addWidget(table);
    auto* below = new QHBoxLayout();
    below->setSpacing(14);
    auto* list = new ListWidget();
    list->setAccessibleName(QStringLiteral("Processes"));
    list->setMinimumHeight(160);
    list->addItems({QStringLiteral("chrome.exe"), QStringLiteral("code.exe"), QStringLiteral("steam.exe")});
    list->setCurrentRow(0);
    // The list and the scroll area have the same stretch factor and share the width left over by
    // the two images, which have a fixed size.
    below->addWidget(list, 1);
    // A smooth scroll area holding adapter rows, as the home page has.
    auto* smooth = new SmoothScrollArea();
    smooth->setWidgetResizable(true);
    smooth->setFrameShape(QFrame::NoFrame);
    smooth->setStyleSheet(QStringLiteral("background: transparent;"));
    smooth->setMinimumHeight(112);
    auto* row_host = new QWidget();
    auto* rows_layout = new QVBoxLayout(row_host);
    for (int i = 1; i <= 8; ++i) {
        // A separator goes before each row but the first, so eight rows get seven lines and none
        // at either end.
        if (i > 1) rows_layout->addWidget(new HorizontalSeparator(row_host));
        auto* row = new QHBoxLayout();
        auto* check = new CheckBox(row_host);
        // Odd rows start checked, even ones unchecked, so both states are seen next to each other.
        check->setChecked(i % 2);
        row->addWidget(check);
        auto* name = new StrongBodyLabel(QStringLiteral("网卡 %1").arg(i), row_host);
        // Ties the name to the check box of its row, which has no text of its own.
        name->setBuddy(check);
        row->addWidget(name, 1);
        row->addWidget(InfoBadge::info(QStringLiteral("not checked"), row_host));
        rows_layout->addLayout(row);
    }
    smooth->setWidget(row_host);
    below->addWidget(smooth, 1);
    // Image label: a picture scaled to 180 px wide, and the missing-image text.
    QPixmap picture(90, 90);
    // A new pixmap has undefined content, so it is cleared before only some of its cells are
    // painted.
    picture.fill(Qt::transparent);
    {
        // The extra block destroys the painter and so ends the painting before the pixmap is
        // scaled below.
        QPainter p(&picture);
        p.setPen(Qt::NoPen);
        // Draws a made-up pattern of 9 by 9 cells, each 10 px wide, which fills the 90 px exactly.
        // The first row and column are solid; elsewhere the remainder decides. Cell 1,1 gives 10 %
        // 5 = 0 and is black, cell 2,1 gives 17 % 5 = 2 and stays transparent.
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 9; ++x)
                if ((x * 7 + y * 3) % 5 < 2 || x == 0 || y == 0) p.fillRect(x * 10, y * 10, 10, 10, Qt::black);
    }
    auto* image = new ImageLabel();
    // The picture is square, so scaling its width from 90 to 180 doubles the height as well.
    const QPixmap scaled = picture.scaledToWidth(180, Qt::SmoothTransformation);
    image->setPixmap(scaled);
    image->setFixedSize(scaled.size());
    below->addWidget(image);
    auto* missing = new ImageLabel();
    missing->setText(QStringLiteral("二维码图片缺失"));
    // The same size as the scaled picture, so the row looks alike whether or not there is an
    // image.
    missing->setFixedSize(180, 180);
    below->addWidget(missing);
    l->addLayout(below);
    l->addStretch(1);
    return page;
}

// Takes the window because the bars, the message box and the material switch all act on it, while
// the page itself is not yet part of it.
QWidget* feedback_page(FluentWindow* window) {
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("feedbackPage"));
    QVBoxLayout* l = scroll_page(page);
    l->addWidget(new TitleLabel(QStringLiteral("Feedback and theme")));
    auto* row = new QHBoxLayout();
    auto* info = new PushButton(QStringLiteral("Info"));
    auto* ok = new PushButton(QStringLiteral("Success"));
    auto* warn = new PushButton(QStringLiteral("Warning"));
    auto* err = new PushButton(QStringLiteral("Error"));
    auto* box = new PrimaryPushButton(QStringLiteral("Message box"));
    // The casts give the list one element type. Its members are pointers to two different button
    // classes, from which the type could not be deduced.
    for (QWidget* w : {static_cast<QWidget*>(info), static_cast<QWidget*>(ok), static_cast<QWidget*>(warn),
                       static_cast<QWidget*>(err), static_cast<QWidget*>(box)})
        row->addWidget(w);
    row->addStretch(1);
    l->addLayout(row);
    // The window is the context object of these connections, so a handler can never run with a
    // pointer to a destroyed window.
    QObject::connect(info, &QPushButton::clicked, window, [window] {
        InfoBar::info(QStringLiteral("提示"), QStringLiteral("Adapters rescanned"), Qt::Horizontal, true,
                      InfoBarPosition::TOP_RIGHT, 2000, window);
    });
    QObject::connect(ok, &QPushButton::clicked, window, [window] {
        InfoBar::success(QStringLiteral("Success"), QStringLiteral("Settings saved"), Qt::Horizontal, true,
                         InfoBarPosition::TOP_RIGHT, 2200, window);
    });
    QObject::connect(warn, &QPushButton::clicked, window, [window] {
        InfoBar::warning(QStringLiteral("警告"), QStringLiteral("Acceleration is running"), Qt::Horizontal, true,
                         InfoBarPosition::TOP_RIGHT, 2200, window);
    });
    QObject::connect(err, &QPushButton::clicked, window, [window] {
        InfoBar::error(QStringLiteral("Error"), QStringLiteral("Start failed:\n\nport 10800 is in use"),
                       Qt::Horizontal, true, InfoBarPosition::TOP_RIGHT, 3000, window);
    });
    QObject::connect(box, &QPushButton::clicked, window, [window] {
        // Can live on the stack because exec() returns only after the box is closed. The bars in
        // the handlers above are not waited for and close by themselves after their duration.
        MessageBox m(QStringLiteral("Import routing rules"),
                     QStringLiteral("Replace the current rules with the 12 rules of the file?\n\n"
                                    "The change applies at the next start."),
                     window);
        m.yesButton->setText(QStringLiteral("Import"));
        m.exec();
    });

    auto* theme = new SettingCard(FluentIcon::PALETTE, QStringLiteral("Theme"), QStringLiteral("Light, dark or system"));
    auto* theme_combo = new ComboBox(theme);
    // The enum is stored as an int, so that findData() below compares plain numbers and the
    // handler can cast the value back.
    theme_combo->addItem(QStringLiteral("Auto"), int(Theme::AUTO));
    theme_combo->addItem(QStringLiteral("Light"), int(Theme::LIGHT));
    theme_combo->addItem(QStringLiteral("Dark"), int(Theme::DARK));
    // Picks the entry of the theme mode in force. This happens before the signal is connected, so
    // filling the box does not set the theme again.
    theme_combo->setCurrentIndex(theme_combo->findData(int(qconfig().themeMode.value)));
    theme->hBoxLayout->addWidget(theme_combo, 0, Qt::AlignRight);
    theme->hBoxLayout->addSpacing(16);
    // Ignores the index and reads the data of the current entry, so entries can be reordered
    // without changing which theme they set.
    QObject::connect(theme_combo, &QComboBox::currentIndexChanged, theme_combo, [theme_combo](int) {
        setTheme(Theme(theme_combo->currentData().toInt()));
    });
    l->addWidget(theme);
    auto* material = new SwitchSettingCard(FluentIcon::BRUSH, QStringLiteral("Window material"),
                                           QStringLiteral("Translucent-looking backdrop"));
    // Reads the window's state while the page is built and before the connection is made. A later
    // change made directly on the window is not reflected by the switch.
    material->setChecked(window->isMicaEffectEnabled());
    QObject::connect(material, &SwitchSettingCard::checkedChanged, window,
                     [window](bool on) { window->setMicaEffectEnabled(on); });
    l->addWidget(material);
    l->addStretch(1);
    return page;
}

}  // namespace

// Builds the complete gallery window but does not show it. The caller owns the result and deletes
// it. Theme and theme colour have to be set before the call, since the pages read them while they
// are built.
FluentWindow* build_window() {
    auto* window = new FluentWindow();
    window->setWindowTitle(QStringLiteral("Brinova kit gallery"));
    window->setWindowIcon(FluentIcon::SPEED_HIGH);
    // Has to come before feedback_page() is called, because the material switch there takes its
    // initial position from this setting.
    window->setMicaEffectEnabled(true);
    window->addSubInterface(basics_page(), FluentIcon::HOME, QStringLiteral("Basics"));
    window->addSubInterface(inputs_page(), FluentIcon::SETTING, QStringLiteral("Inputs · 输入"),
                            NavigationItemPosition::TOP, true);
    window->addSubInterface(cards_page(), FluentIcon::TILES, QStringLiteral("Cards"), NavigationItemPosition::TOP, true);
    window->addSubInterface(table_page(), FluentIcon::DOCUMENT, QStringLiteral("Table"), NavigationItemPosition::SCROLL);
    // The only builder that needs the window, which therefore has to exist before its pages do.
    window->addSubInterface(feedback_page(window), FluentIcon::INFO, QStringLiteral("Feedback"),
                            NavigationItemPosition::BOTTOM);
    window->navigationInterface->setExpandWidth(220);
    // The window opens at 1120 by 800 and can be shrunk to 960 by 680, but no further.
    window->setMinimumSize(960, 680);
    window->resize(1120, 800);
    return window;
}

}  // namespace brinova::kit_gallery
