// The records are header-only; this unit keeps the header self-contained.
#include "tools/remote/plugin-client/records.hpp"
