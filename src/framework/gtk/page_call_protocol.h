// What the page API's two halves say to each other: the web-process module (web_process/) gives the
// top frame's page world `window.__KORVANE__`, whose calls travel as user messages from the web
// page to its view; the UI process (ipc_bridge.h) answers each on the message's own reply.
//
//   call   name kPageCallMessage, parameters "(taya(ayhtt))": the page id (webkit_web_page_get_id),
//          the call's JSON text (docs/page-api.md, "Wire format") and the bytes that came beside it
//          (page_bytes_channel.h), with their memfd in the message's fd list
//   answer parameters "(aya(ayhtt))": one outcome character ('1' resolve, '0' reject) and a JSON
//          text, or the text "2" alone: resolve with the first buffer as bytes
//
// A call that the UI process drops (a page that has gone, a command that restarts the program) gets
// no answer: the module leaves the page's promise unsettled.
//
// No GTK or WebKit types here: the module cannot include the UI process's headers.
#pragma once

namespace korvane::gtk {

inline constexpr const char* kPageCallMessage = "korvane-page-call";
inline constexpr const char* kPageCallType = "(taya(ayhtt))";
inline constexpr const char* kPageAnswerType = "(aya(ayhtt))";
inline constexpr const char* kPageAnswerMessage = "korvane-page-answer";

}  // namespace korvane::gtk
