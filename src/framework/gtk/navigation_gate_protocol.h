// What the navigation gate (UI process) and its web-process extension say to each other: one method,
// Decide(page id, URL) -> allowed, on one object of a private peer-to-peer D-Bus connection. The
// extension gets the gate's address as its initialization data. No GTK or WebKit types here: the
// extension's side cannot include the UI process's headers.
#pragma once

namespace korvane::gtk {

inline constexpr const char* kGateObjectPath = "/net/korvane/NavigationGate";
inline constexpr const char* kGateInterface = "net.korvane.NavigationGate";
inline constexpr const char* kGateMethod = "Decide";
inline constexpr const char* kGateXml = R"XML(<node>
  <interface name="net.korvane.NavigationGate">
    <method name="Decide">
      <arg name="page" type="t" direction="in"/>
      <arg name="url" type="s" direction="in"/>
      <arg name="allowed" type="b" direction="out"/>
    </method>
  </interface>
</node>)XML";
// A refused request is sent on as this address instead: it can never be loaded, so the load fails
// before anything leaves and the UI process keeps the old page. (Cancelling the request outright
// would make WebKit show an empty page in its place.)
inline constexpr const char* kGateRefusedUri = "korvane-refused:navigation";
// The web process waits this long for an answer, then refuses the request.
inline constexpr int kGateTimeoutMs = 30000;

}  // namespace korvane::gtk
