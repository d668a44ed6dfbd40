// The one Python edge of the native modules: every bind*.cpp file includes
// this and nothing of Python otherwise. Plain cores never include it.
#pragma once

#include "objects.h"
#include "progress.h"
#include "settings.h"
#include "translate.h"
