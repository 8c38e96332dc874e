// The managed states of the attachment transfers: downloads, uploads and local exports into the
// Downloads folder. The application registers every state of the program in a fixed order at start,
// so that every command and callback finds each one. Any thread; each state guards itself.
#pragma once

// Download sessions and cancelled download ids: DesktopDownloadState.
#include "transfer/download_state.h"
// Local exports into the Downloads folder: DesktopLocalAttachmentState.
#include "transfer/local_export_state.h"
// Upload sessions and cancelled upload ids: DesktopUploadState.
#include "transfer/upload_state.h"
