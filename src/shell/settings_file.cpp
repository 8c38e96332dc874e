#include "shell/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/atomic_file.h"
#include "base/diagnostics.h"
#include "base/strict_json.h"
#include "base/unique_fd.h"
#include "desktop/desktop_state.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "framework/app.h"
#include "framework/window_placement.h"
#include "shell/shell_state.h"

namespace korvane::shell {

namespace {

// The process-wide numbering of the settings file's temporary siblings; the first save of a process
// uses 0.
std::atomic<uint64_t> g_settings_temp_counter{0};

constexpr std::string_view kKeys[] = {"tray_visible",       "app_offline",   "environment",
                                      "quick_add_shortcut", "tray_shortcut", "main_window"};

Result<bool> read_flag(const Json& value) {
    if (!value.is_boolean())
        return Err("invalid type: " + describe_json_kind(value) + ", expected a boolean");
    return value.get<bool>();
}

Result<std::optional<std::string>> read_optional_text(const Json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return Err("invalid type: " + describe_json_kind(value) + ", expected a string");
    return std::optional<std::string>(value.get<std::string>());
}

Result<double> read_coordinate(const Json& value) {
    if (!value.is_number()) return Err("invalid type: " + describe_json_kind(value) + ", expected f64");
    const double number = value.get<double>();
    // A literal too large for a 64-bit float is out of range, not infinity.
    if (!std::isfinite(number)) return Err("number out of range");
    return number;
}

// The errors name the record as the file's first writers did ("struct MainWindowRect").
Result<std::optional<fw::LogicalRect>> read_main_window(const Json& value) {
    if (value.is_null()) return std::optional<fw::LogicalRect>();
    fw::LogicalRect rect;
    double* const fields[] = {&rect.x, &rect.y, &rect.width, &rect.height};
    constexpr std::string_view names[] = {"x", "y", "width", "height"};
    if (value.is_object()) {
        for (size_t i = 0; i < 4; ++i) {
            const Json* member = TRY(find_unique_member(value, names[i]));
            if (member == nullptr) return Err("missing field `" + std::string(names[i]) + "`");
            *fields[i] = TRY(read_coordinate(*member));
        }
        return std::optional<fw::LogicalRect>(rect);
    }
    if (value.is_array()) {
        if (value.size() != 4) return Err("invalid length, expected struct MainWindowRect with 4 elements");
        for (size_t i = 0; i < 4; ++i)
            *fields[i] = TRY(read_coordinate(value[i]));
        return std::optional<fw::LogicalRect>(rect);
    }
    return Err("invalid type: " + describe_json_kind(value) + ", expected struct MainWindowRect");
}

Result<std::optional<desktop::EnvironmentConfig>> read_environment(const Json& value) {
    if (value.is_null()) return std::optional<desktop::EnvironmentConfig>();
    return std::optional<desktop::EnvironmentConfig>(TRY(desktop::environment_config_from_json(value)));
}

// Reads member `index` (in the order of kKeys) into `settings`.
Result<void> read_member(size_t index, const Json& value, DesktopSettings& settings) {
    switch (index) {
        case 0:
            settings.tray_visible = TRY(read_flag(value));
            break;
        case 1:
            settings.app_offline = TRY(read_flag(value));
            break;
        case 2:
            settings.environment = TRY(read_environment(value));
            break;
        case 3:
            settings.quick_add_shortcut = TRY(read_optional_text(value));
            break;
        case 4:
            settings.tray_shortcut = TRY(read_optional_text(value));
            break;
        case 5:
            settings.main_window = TRY(read_main_window(value));
            break;
    }
    return {};
}

// How many kept copies of unreadable files a folder may hold; a save that would need one more fails
// instead of overwriting what an earlier one kept.
constexpr int kMaxKeptCopies = 100;

std::filesystem::path kept_copy_path(const std::filesystem::path& target, int n) {
    std::filesystem::path kept = target;
    kept += kUnreadableSuffix;
    if (n > 1) kept += "." + std::to_string(n);
    return kept;
}

// Writes `bytes` to a new file at `path` and flushes it; EEXIST when the name is taken.
Expected<void, FileError> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    int opened;
    do {
        opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    if (!fd.valid()) return Err(FileError{errno, system_error_text(errno)});
    int code = write_all(fd.get(), bytes);
    if (code == 0 && ::fsync(fd.get()) != 0) code = errno;
    if (code == 0 && fd.close() != 0) code = errno;
    if (code == 0) return {};
    ::unlink(path.c_str());
    return Err(FileError{code, system_error_text(code)});
}

// A file at the settings path that does not read as settings is most likely one written by hand with
// a typo: it reads as the defaults, and the save that follows would replace it with them. So before
// that save it is copied beside the file, under the first free name of "<name>.unreadable",
// "<name>.unreadable.2", ... A copy of the same bytes that is there already counts as kept. Answers the
// new copy's path, none when nothing needed keeping, or why the file could not be kept; then it must
// not be replaced.
Expected<std::optional<std::filesystem::path>, FileError> keep_unreadable_file(
    const std::filesystem::path& path) {
    auto text = read_file(path);
    if (text) {
        // An empty file, or one of blanks only, holds nothing typed.
        if (text->find_first_not_of(" \t\r\n") == std::string::npos || decode_desktop_settings(*text)) {
            return std::optional<std::filesystem::path>();
        }
    } else if (text.error().is_not_found() || text.error().code == EISDIR || text.error().code == EINVAL) {
        // No file, a folder (which the save cannot replace either) or a pipe or device: nothing typed.
        return std::optional<std::filesystem::path>();
    } else {
        return Err(text.error());
    }
    for (int n = 1; n <= kMaxKeptCopies; ++n) {
        const std::filesystem::path kept = kept_copy_path(path, n);
        // A read of one byte more than the text tells an equal copy from a longer one.
        auto earlier = read_file(kept, text->size() + 1);
        if (earlier && *earlier == *text) return std::optional<std::filesystem::path>();
        if (earlier || !earlier.error().is_not_found()) continue;
        auto written = write_new_file(kept, *text);
        if (written) return std::optional<std::filesystem::path>(kept);
        if (written.error().code != EEXIST) return Err(written.error());
    }
    return Err(FileError{EEXIST, system_error_text(EEXIST)});
}

}  // namespace

std::string encode_desktop_settings(const DesktopSettings& settings) {
    Json object = Json::object();
    object["tray_visible"] = settings.tray_visible;
    object["app_offline"] = settings.app_offline;
    object["environment"] =
        settings.environment ? desktop::environment_config_to_json(*settings.environment) : Json();
    object["quick_add_shortcut"] = settings.quick_add_shortcut ? Json(*settings.quick_add_shortcut) : Json();
    object["tray_shortcut"] = settings.tray_shortcut ? Json(*settings.tray_shortcut) : Json();
    if (settings.main_window) {
        Json rect = Json::object();
        rect["x"] = settings.main_window->x;
        rect["y"] = settings.main_window->y;
        rect["width"] = settings.main_window->width;
        rect["height"] = settings.main_window->height;
        object["main_window"] = std::move(rect);
    } else {
        object["main_window"] = nullptr;
    }
    // Texts reach us from pages as JSON strings and are valid UTF-8; should one ever not be, writing
    // a replacement character beats losing the whole save.
    return object.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Result<DesktopSettings> decode_desktop_settings(std::string_view text) {
    const Json document = TRY(parse_strict_json(text, RepeatedKeys::Marked, Deep::Discarded));
    DesktopSettings settings;
    if (document.is_object()) {
        for (size_t i = 0; i < std::size(kKeys); ++i) {
            const Json* member = TRY(find_unique_member(document, kKeys[i]));
            if (member != nullptr) TRY(read_member(i, *member, settings));
        }
        return settings;
    }
    if (document.is_array()) {
        if (document.size() > std::size(kKeys)) {
            return Err("invalid length, expected struct DesktopSettings with 6 elements");
        }
        for (size_t i = 0; i < document.size(); ++i)
            TRY(read_member(i, document[i], settings));
        return settings;
    }
    return Err("invalid type: " + describe_json_kind(document) + ", expected struct DesktopSettings");
}

DesktopSettings load_desktop_settings_from(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    // A missing file, one that cannot be read (a folder in its place included) and a text that does
    // not decode all mean "no settings yet"; the next save replaces a file with text only once it has
    // kept a copy of it (keep_unreadable_file).
    auto text = read_file(*path);
    if (!text) return {};
    Result<DesktopSettings> decoded = decode_desktop_settings(*text);
    if (!decoded) return {};
    return std::move(decoded).value();
}

Result<void> save_desktop_settings_to(const std::optional<std::filesystem::path>& path,
                                      const DesktopSettings& settings, std::atomic<uint64_t>& temp_counter) {
    if (!path) return Err("无法定位配置目录");
    std::error_code error;
    if (!path->parent_path().empty()) std::filesystem::create_directories(path->parent_path(), error);
    if (error) return Err("创建配置目录失败: " + error.message());

    auto kept = keep_unreadable_file(*path);
    if (!kept) {
        // The temporary names stay numbered by save, as for a save whose write fails.
        temp_counter.fetch_add(1);
        return Err("写入设置失败: " + kept.error().text);
    }
    if (const std::optional<std::filesystem::path>& copy = *kept) {
        diag_line("[settings] ", path->string(), " could not be read; it was kept as ", copy->string(),
                  " before the settings were saved anew");
    }

    AtomicWriteOptions options;
    options.counter = &temp_counter;
    auto written = write_file_atomically(*path, encode_desktop_settings(settings), options);
    if (!written) return Err("写入设置失败: " + written.error().error.text);
    return {};
}

std::optional<std::filesystem::path> desktop_settings_path(const fw::App& app) {
    Result<std::filesystem::path> folder = app.path().app_config_dir();
    if (!folder) return std::nullopt;
    return *folder / kSettingsFileName;
}

DesktopSettings load_desktop_settings(const fw::App& app) {
    return load_desktop_settings_from(desktop_settings_path(app));
}

Result<void> save_desktop_settings(const fw::App& app, const DesktopSettings& settings) {
    return save_desktop_settings_to(desktop_settings_path(app), settings, g_settings_temp_counter);
}

void init_desktop_state(const fw::App& app) {
    // The file is read as every start reads it, but nothing of it is applied: a saved environment or
    // offline flag never changes which service this process talks to.
    (void)load_desktop_settings(app);
    desktop::DesktopState* state = desktop::state_if_registered<desktop::DesktopState>(app);
    if (state == nullptr) return;
    (void)state->active_environment.with_lock([](std::optional<desktop::EnvironmentConfig>& slot) {
        slot = desktop::default_environment_config();
    });
}

void save_main_window_rect(const fw::App& app) {
    std::optional<fw::WindowHandle> window = app.get_webview_window("main");
    if (!window) return;
    // A minimized or maximized frame says nothing about where the user wants the window; a query
    // that fails counts as "no".
    if (window->is_minimized().value_or(false)) return;
    if (window->is_maximized().value_or(false)) return;

    Result<fw::PhysicalPosition<int32_t>> position = window->outer_position();
    if (!position) return;
    Result<double> position_scale = window->scale_factor();
    if (!position_scale) return;
    Result<fw::PhysicalSize<uint32_t>> size = window->inner_size();
    if (!size) return;
    Result<double> size_scale = window->scale_factor();
    if (!size_scale) return;

    const fw::LogicalRect rect{
        .x = position->x / *position_scale,
        .y = position->y / *position_scale,
        .width = size->width / *size_scale,
        .height = size->height / *size_scale,
    };
    // A place whose title bar is off every monitor would bring the window back where it cannot be
    // dragged from: the last good place stays. Monitors that cannot be read do not stop the save.
    if (Result<std::vector<fw::Monitor>> monitors = app.available_monitors();
        monitors && !fw::title_bar_on_a_monitor(rect, *monitors)) {
        return;
    }
    ShellState* state = desktop::state_if_registered<ShellState>(app);
    if (state == nullptr) return;
    // Without a usable settings lock the save is skipped: writing without it could lose another
    // writer's change. A failed save is dropped as well; the next focus loss tries again.
    (void)state->settings_lock.with_lock([&](std::monostate&) {
        DesktopSettings settings = load_desktop_settings(app);
        settings.main_window = rect;
        (void)save_desktop_settings(app, settings);
    });
}

}  // namespace korvane::shell
