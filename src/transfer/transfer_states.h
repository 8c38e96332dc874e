// Managed states whose subsystems have not landed their own records yet. The application registers
// all nine states of the shell in their fixed order from the start, so that every command and
// callback finds each one; the subsystem named beside a record replaces it with its real type (and
// this file loses the entry) when it lands. Any thread; each record is immutable until then.
#pragma once

namespace korvane::app {

// Download sessions and cancelled download ids: filled by the attachment-transfer subsystem.
struct DesktopDownloadState {};

// Upload sessions and cancelled upload ids: filled by the attachment-transfer subsystem.
struct DesktopUploadState {};

// Local exports into the Downloads folder: filled by the attachment-transfer subsystem.
struct DesktopLocalAttachmentState {};

}  // namespace korvane::app
