#pragma once

// The translation table lives with acceleration control, which logs and notifies
// in the interface language without a window; pages keep including it from here.
#include "app/i18n.h"
