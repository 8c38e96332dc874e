#include "updater/updater_plugin.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "framework/abort.h"
#include "framework/runtime.h"

namespace korvane::updater {
namespace {

// An update offered to a page by check: the manifest, and once downloaded the verified package.
struct OfferedUpdate : fw::Resource {
    explicit OfferedUpdate(UpdateManifest offered) : manifest(std::move(offered)) {}

    const UpdateManifest manifest;
    std::mutex mutex;
    bool busy = false;                  // a download or install of this offer runs
    std::optional<net::Bytes> package;  // verified, not yet installed
};

// What every call of the plugin shares.
struct Shared {
    UpdaterPluginOptions options;
    // Installs run one after the other: two pages installing at once would race on the same file.
    std::mutex install_mutex;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

// Marks an offer busy for one operation; the mark goes with the guard.
class BusyMark {
public:
    explicit BusyMark(std::shared_ptr<OfferedUpdate> update) : m_update(std::move(update)) {}
    ~BusyMark() { release(); }
    // Before the answer, so that a call the page makes on the answer finds the offer free.
    void release() {
        if (!m_update) return;
        std::lock_guard lock(m_update->mutex);
        m_update->busy = false;
        m_update.reset();
    }
    BusyMark(BusyMark&&) = default;
    BusyMark& operator=(BusyMark&&) = delete;

    static std::optional<BusyMark> take(const std::shared_ptr<OfferedUpdate>& update) {
        std::lock_guard lock(update->mutex);
        if (update->busy) return std::nullopt;
        update->busy = true;
        return BusyMark(update);
    }

private:
    std::shared_ptr<OfferedUpdate> m_update;
};

Result<net::Bytes> download(const Shared& shared, OfferedUpdate& update, const fw::Channel& channel,
                            fw::TaskContext& task) {
    fw::AbortStopSource stop(&task.abort_handle());
    const fw::AbortHandle abort = task.abort_handle();
    // A page that has gone cannot use the package: its closed channel ends the download.
    auto progress = [&channel, abort](const Json& message) {
        if (!channel.send(message)) abort.abort();
    };
    return download_update(shared.options.settings, update.manifest, progress, stop.token());
}

Result<void> install(Shared& shared, const fw::App& app, const net::Bytes& package) {
    std::lock_guard lock(shared.install_mutex);
    TRY(install_update(package, shared.options.executable));
    app.set_restart_executable(shared.options.executable);
    return {};
}

void answer(const fw::Responder& responder, const Result<void>& outcome) {
    if (outcome) {
        responder.resolve("null");
    } else {
        responder.reject(Json(outcome.error()));
    }
}

void check(const std::shared_ptr<Shared>& shared, fw::Invoke& invoke) {
    const fw::App app = invoke.webview.app();
    const fw::ResourceOwner owner = app.resource_owner(invoke.webview);
    const fw::Responder responder = invoke.responder;
    // The configured version was checked to be a semantic version when the application started.
    const std::optional<SemVer> current = parse_update_version(app.config().version);
    if (!current) {
        responder.reject(Json("updater: the running version is not a semantic version"));
        return;
    }
    const fw::WeakApp weak(app);
    app.runtime().spawn([shared, weak, owner, responder, current = *current](fw::TaskContext& task) {
        fw::AbortStopSource stop(&task.abort_handle());
        auto checked =
            check_for_update(shared->options.settings, current, shared->options.executable, stop.token());
        if (!checked) {
            responder.reject(Json(checked.error()));
            return;
        }
        if (!*checked) {
            responder.resolve("null");
            return;
        }
        const std::optional<fw::App> running = weak.lock();
        if (!running) return;
        Json record = update_record(**checked, current);
        record["rid"] = running->add_resource(owner, std::make_shared<OfferedUpdate>(std::move(**checked)));
        responder.resolve(record.dump(-1, ' ', false, Json::error_handler_t::replace));
    });
}

// download, install and download_and_install: the offer named by `rid`, then the work on the runtime.
void offer_command(const std::shared_ptr<Shared>& shared, fw::Invoke& invoke, std::string_view command) {
    const fw::App app = invoke.webview.app();
    const fw::Responder responder = invoke.responder;
    static const Json kNone;
    const Json& args = invoke.payload.is_bytes() ? kNone : invoke.payload.json();
    auto rid = args.is_object() ? args.find("rid") : args.end();
    if (!args.is_object() || rid == args.end() || !rid->is_number_unsigned() ||
        rid->get<uint64_t>() > UINT32_MAX) {
        responder.reject(Json(invalid_args("rid", command, "expected a resource id")));
        return;
    }
    const bool downloads = command != "install";
    const bool installs = command != "download";
    std::optional<fw::Channel> channel;
    if (downloads) {
        auto found = args.find("onEvent");
        Result<fw::Channel> parsed =
            fw::Channel::from_json(found == args.end() ? Json() : *found, invoke.webview);
        if (!parsed) {
            responder.reject(Json(invalid_args("onEvent", command, parsed.error())));
            return;
        }
        channel = std::move(*parsed);
    }
    const auto id = static_cast<uint32_t>(rid->get<uint64_t>());
    std::shared_ptr<OfferedUpdate> update =
        app.resource<OfferedUpdate>(app.resource_owner(invoke.webview), id);
    if (!update) {
        responder.reject(Json("resource id " + std::to_string(id) + " is invalid"));
        return;
    }
    std::optional<BusyMark> busy = BusyMark::take(update);
    if (!busy) {
        responder.reject(Json("updater: this update is already being downloaded or installed"));
        return;
    }
    if (!downloads) {
        std::lock_guard lock(update->mutex);
        if (!update->package) {
            responder.reject(Json("updater: the update has not been downloaded"));
            return;
        }
    }
    app.runtime().spawn([shared, app_handle = fw::WeakApp(app), update, responder, channel, downloads,
                         installs,
                         busy = std::make_shared<BusyMark>(std::move(*busy))](fw::TaskContext& task) {
        auto outcome = [&]() -> Result<void> {
            std::optional<net::Bytes> package;
            if (downloads) {
                package = TRY(download(*shared, *update, *channel, task));
            } else {
                std::lock_guard lock(update->mutex);
                package = std::move(update->package);
                update->package.reset();
            }
            if (!installs) {
                std::lock_guard lock(update->mutex);
                update->package = std::move(package);
                return {};
            }
            const std::optional<fw::App> running = app_handle.lock();
            if (!running) return Err("updater: the application has ended");
            return install(*shared, *running, *package);
        }();
        busy->release();
        answer(responder, outcome);
    });
}

}  // namespace

fw::PluginConfig updater_plugin(UpdaterPluginOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    fw::PluginConfig config{kUpdaterPluginName, shared->options.plugin_settings, {}};
    config.invoke_handler = [shared](fw::Invoke& invoke) {
        const std::string_view key = invoke.command;
        const std::string_view command = key.substr(key.find('|') + 1);
        if (command == "check") {
            check(shared, invoke);
            return true;
        }
        if (command == "download" || command == "install" || command == "download_and_install") {
            offer_command(shared, invoke, command);
            return true;
        }
        return false;
    };
    return config;
}

std::filesystem::path running_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
}

}  // namespace korvane::updater
