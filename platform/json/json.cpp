#include "platform/json/json.h"
