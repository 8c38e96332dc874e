#include "desktop/main_window_presenter.h"

#include "desktop/registered_hooks.h"

namespace korvane::desktop {

namespace {

struct PresenterHook {
    MainWindowPresenter present;
};

}  // namespace

void register_main_window_presenter(fw::Builder& builder, MainWindowPresenter present) {
    register_hooks(builder, PresenterHook{std::move(present)});
}

void show_main_window(const fw::App& app) {
    // Nothing registered means no main window to bring forward.
    call_hook(app, &PresenterHook::present, app);
}

}  // namespace korvane::desktop
