#include "AutostartStore.h"
#include "gtest/gtest.h"
