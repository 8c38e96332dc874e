// The managed states of the attachment transfers: downloads, uploads and local exports into the
// Downloads folder. The application registers all nine states of the program in their fixed order
// from the start, so that every command and callback finds each one; these three are empty records
// until the transfer commands land here and fill them. Any thread; each record is immutable until
// then.
#pragma once

// Download sessions and cancelled download ids: DesktopDownloadState.
#include "transfer/download_state.h"
// Local exports into the Downloads folder: DesktopLocalAttachmentState.
#include "transfer/local_export_state.h"
// Upload sessions and cancelled upload ids: DesktopUploadState.
#include "transfer/upload_state.h"

