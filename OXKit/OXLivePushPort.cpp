#include "OXKit/OXLivePushPort.h"

OXLivePushFactory defaultLivePushFactory() { return {}; }
