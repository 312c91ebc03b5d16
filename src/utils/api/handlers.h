// The routes of the local API are members of Api (server.h): handleUpdate for "/api/update",
// handleHealth for "/health" and handleStatus for "/status". This header only gathers what they
// answer with.
#pragma once

#include "utils/api/server.h"
#include "utils/api/utils.h"
