// The program's window framework in one include: application object,
// windows and message maps, dialogs, standard controls, GDI objects,
// strings and geometry.
#pragma once

#include "App.h"
#include "Controls.h"
#include "Dialog.h"
#include "Gdi.h"
#include "Geometry.h"
#include "MessageMap.h"
#include "Object.h"
#include "String.h"
#include "Wnd.h"
