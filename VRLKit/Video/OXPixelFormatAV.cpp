// Compiling this unit checks the pixel-code table against the linked headers.
#include "VRLKit/Video/OXPixelFormatAV.h"
