// The managed states of the attachment transfers: downloads, uploads and local exports into the
// Downloads folder. The application registers all nine states of the program in their fixed order
// from the start, so that every command and callback finds each one; these three are empty records
// until the transfer commands land here and fill them. Any thread; each record is immutable until
// then.
#pragma once

namespace korvane::transfer {

// Download sessions and cancelled download ids.
struct DesktopDownloadState {};

// Upload sessions and cancelled upload ids.
struct DesktopUploadState {};

// Local exports into the Downloads folder.
struct DesktopLocalAttachmentState {};

}  // namespace korvane::transfer
