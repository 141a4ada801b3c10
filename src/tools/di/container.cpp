#include "tools/di/container.hpp"
