// The framework's types that other headers name only by reference or pointer, declared once.
#pragma once

namespace korvane::fw {

class App;
class AppCore;
class Builder;
class TrayCore;
class TrayHandle;
class WindowCore;
class WindowHandle;

}  // namespace korvane::fw
