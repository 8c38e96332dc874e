// What the navigation gate (UI process) and the web-process module say to each other, on a private
// peer-to-peer D-Bus connection that the module opens at the start of its web process. The
// module's initialization data names the gate's socket and carries the secret of this start of the
// program; the gate answers nothing on a connection until Open has shown that secret.
//
//   Open(secret, module path) -> ()   first call on a connection; the path is the file the web
//                                      process loaded the module from (it must be the program's own)
//   Announce(page id) -> ()           a page of this process exists; the UI lets no page load whose
//                                      process has not announced it
//   Decide(page id, URL) -> allowed   the page's main frame is about to send a top-level http(s)
//                                      request to URL: may it leave?
//
// No GTK or WebKit types here: the module cannot include the UI process's headers.
#pragma once

namespace korvane::gtk {

inline constexpr const char* kGateObjectPath = "/net/korvane/NavigationGate";
inline constexpr const char* kGateInterface = "net.korvane.NavigationGate";
inline constexpr const char* kGateOpen = "Open";
inline constexpr const char* kGateAnnounce = "Announce";
inline constexpr const char* kGateDecide = "Decide";
inline constexpr const char* kGateXml = R"XML(<node>
  <interface name="net.korvane.NavigationGate">
    <method name="Open">
      <arg name="secret" type="s" direction="in"/>
      <arg name="module" type="s" direction="in"/>
    </method>
    <method name="Announce">
      <arg name="page" type="t" direction="in"/>
    </method>
    <method name="Decide">
      <arg name="page" type="t" direction="in"/>
      <arg name="url" type="s" direction="in"/>
      <arg name="allowed" type="b" direction="out"/>
    </method>
  </interface>
</node>)XML";
// The module's initialization data: the gate's D-Bus address and the secret.
inline constexpr const char* kGateInitializationType = "(ss)";
// A refused request is sent on as this address instead: it can never be loaded, so the load fails
// before anything leaves and the UI process keeps the old page. (Cancelling the request outright
// would make WebKit show an empty page in its place.)
inline constexpr const char* kGateRefusedUri = "korvane-refused:navigation";
// The web process waits this long for an answer, then refuses the request.
inline constexpr int kGateTimeoutMs = 30000;

}  // namespace korvane::gtk
