// What the page API's two halves say to each other: the web-process module (web_process/) gives the
// top frame's page world `window.__KORVANE__`, whose calls travel as user messages from the web
// page to its view; the UI process (ipc_bridge.h) answers each on the message's own reply.
//
//   call   name kPageCallMessage, parameters "(tay)": the page id (webkit_web_page_get_id) and the
//          call's JSON text (docs/page-api.md, "Wire format")
//   answer parameters "ay": one outcome character ('1' resolve, '0' reject) and a JSON text
//
// A call that the UI process drops (a page that has gone, a command that restarts the program) gets
// no answer: the module leaves the page's promise unsettled.
//
// No GTK or WebKit types here: the module cannot include the UI process's headers.
#pragma once

namespace korvane::gtk {

inline constexpr const char* kPageCallMessage = "korvane-page-call";
inline constexpr const char* kPageCallType = "(tay)";
inline constexpr const char* kPageAnswerMessage = "korvane-page-answer";

}  // namespace korvane::gtk
