// What the page API's two halves say to each other: the web-process module (web_process/) gives the
// top frame's page world `window.__KORVANE__`, whose calls travel as user messages from the web
// page to its view; the UI process (ipc_bridge.h) answers each on the message's own reply.
//
//   call   name kPageCallMessage, parameters "(t(ayhtt)a(ayhtt))": the page id
//          (webkit_web_page_get_id), the call's JSON text (docs/page-api.md, "Wire format") as one
//          entry of kBufferType (inline below kInlineBytesLimit, else a part of the message's memfd,
//          with no inline bytes) and the bytes that came beside it (page_bytes_channel.h, at most
//          kMaxBuffers of them), with their memfd, the text's too, in the message's fd list
//   answer parameters "(aya(ayhtt))": one outcome character ('1' resolve, '0' reject) and a JSON
//          text, or the text "2" alone: resolve with the first buffer as bytes
//   event  from the view to the web page, name kPageEventMessage, parameters kPageEventType: an
//          event that a page emitted, its name (UTF-8 bytes) and the JSON text of its message to the
//          page-side dispatcher ({"kind":"event",...}, docs/page-api.md) as one entry of kBufferType,
//          inline below kInlineBytesLimit, else in the message's sealed memfd. The module hands both
//          to the dispatcher of the document its main frame shows (none: the event is dropped, as
//          one sent before a listener is), which reads the text only when the page listens to the
//          event, and then replies, with no parameters: until then the view counts the event among
//          those in flight. A text in a file reaches the page without a copy on the way and without
//          being written as a script: a megabyte's event as a script cost the view's connection and
//          the web process several copies, and the engine a parse of its string literal.
//
// A call that the UI process drops (a page that has gone, a command that restarts the program) gets
// no answer: the module leaves the page's promise unsettled.
//
// No GTK or WebKit types here: the module cannot include the UI process's headers.
#pragma once

#include <cstddef>

namespace korvane::gtk {

inline constexpr const char* kPageCallMessage = "korvane-page-call";
inline constexpr const char* kPageCallType = "(t(ayhtt)a(ayhtt))";
inline constexpr const char* kPageAnswerType = "(aya(ayhtt))";
inline constexpr const char* kPageAnswerMessage = "korvane-page-answer";
inline constexpr const char* kPageEventMessage = "korvane-page-event";
inline constexpr const char* kPageEventType = "(ay(ayhtt))";

// What the module lets a page have in flight (sent, not yet answered) before it refuses the page's
// next call at once, unsent: a page that fires calls faster than they are answered would otherwise
// queue them in the UI process, which holds every message WebKit hands it before it can judge any.
// A call is refused when kCallsInFlight calls are in flight, or when it is larger than kSmallCall and
// would bring what is in flight (texts and the bytes beside them) past kBytesInFlight; a large call
// with nothing else in flight always goes, and a small one is refused only by the number.
inline constexpr std::size_t kCallsInFlight = 1024;
inline constexpr std::size_t kBytesInFlight = std::size_t{16} << 20;
inline constexpr std::size_t kSmallCall = std::size_t{64} << 10;

}  // namespace korvane::gtk
