#pragma once

namespace brinova::platform::linux_detail {

// The shell command between this program and pkexec: run with the positional
// words PROGRAM FLAG COMMAND..., it runs COMMAND (pkexec and what it starts)
// and ends with its exit code; when that is 126 (prompt dismissed) or 127
// (rights refused) it runs PROGRAM FLAG instead. The shell stays as pkexec's
// parent, which pkexec needs once this process has exited.
inline constexpr const char* ELEVATION_WRAPPER =
    "p=$1; f=$2; shift 2; \"$@\"; rc=$?; "
    "if [ \"$rc\" -eq 126 ] || [ \"$rc\" -eq 127 ]; then exec \"$p\" \"$f\"; fi; exit $rc";

}  // namespace brinova::platform::linux_detail
