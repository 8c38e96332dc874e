#include "desktop/main_window_presenter.h"

#include <memory>

#include "desktop/missing_state.h"
#include "framework/app.h"

namespace korvane::desktop {

namespace {

// The registration, kept as a managed record so that every window and task of the application finds
// the same one. It is the assembly's wiring, not one of the program's states.
struct RegisteredMainWindowPresenter {
    MainWindowPresenter present;
};

}  // namespace

void register_main_window_presenter(fw::Builder& builder, MainWindowPresenter present) {
    builder.manage(
        std::make_unique<RegisteredMainWindowPresenter>(RegisteredMainWindowPresenter{std::move(present)}));
}

void show_main_window(const fw::App& app) {
    const auto* registered = state_if_registered<RegisteredMainWindowPresenter>(app);
    if (registered == nullptr || !registered->present) return;
    registered->present(app);
}

}  // namespace korvane::desktop
