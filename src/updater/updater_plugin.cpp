#include "updater/updater_plugin.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "commands/command_table.h"
#include "commands/plugin_arguments.h"
#include "framework/abort.h"
#include "framework/runtime.h"

namespace korvane::updater {
namespace {

using commands::AnsweredLater;
using commands::JsonText;
using commands::LaterAnswer;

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

// The page's answer to check: the Update record with `rid`, or null; written with invalid UTF-8 of
// the manifest replaced. `rawJson` is the whole manifest, which parsing has checked to be an object.
constexpr std::string_view kCheckAnswer =
    "{ version: string; currentVersion: string; date: string | null; body?: string; "
    "rawJson: Record<string, unknown>; rid: number } | null";

AnsweredLater<JsonText> check(const std::shared_ptr<Shared>& shared, const fw::App& app,
                              const fw::Webview& webview, LaterAnswer<JsonText> answer) {
    const fw::ResourceOwner owner = app.resource_owner(webview);
    // The configured version was checked to be a semantic version when the application started.
    const std::optional<SemVer> current = parse_update_version(app.config().version);
    if (!current) {
        answer.fail("updater: the running version is not a semantic version");
        return {};
    }
    const fw::WeakApp weak(app);
    app.runtime().spawn([shared, weak, owner, answer, current = *current](fw::TaskContext& task) {
        fw::AbortStopSource stop(&task.abort_handle());
        auto checked =
            check_for_update(shared->options.settings, current, shared->options.executable, stop.token());
        if (!checked) return answer.fail(checked.error());
        if (!*checked) return answer.send(JsonText{"null"});
        const std::optional<fw::App> running = weak.lock();
        if (!running) return;
        Json record = update_record(**checked, current);
        record["rid"] = running->add_resource(owner, std::make_shared<OfferedUpdate>(std::move(**checked)));
        answer.send(JsonText{record.dump(-1, ' ', false, Json::error_handler_t::replace)});
    });
    return {};
}

// What download, install and download_and_install do with the offer.
struct OfferWork {
    bool downloads = false;
    bool installs = false;
};

// The offer named by `rid`, then the work on the runtime. `channel` is set when the work downloads.
AnsweredLater<void> offer_command(const std::shared_ptr<Shared>& shared, const fw::App& app,
                                  const fw::Webview& webview, uint32_t id, std::optional<fw::Channel> channel,
                                  OfferWork work, LaterAnswer<void> answer) {
    std::shared_ptr<OfferedUpdate> update = app.resource<OfferedUpdate>(app.resource_owner(webview), id);
    if (!update) {
        answer.fail("resource id " + std::to_string(id) + " is invalid");
        return {};
    }
    std::optional<BusyMark> busy = BusyMark::take(update);
    if (!busy) {
        answer.fail("updater: this update is already being downloaded or installed");
        return {};
    }
    if (!work.downloads) {
        std::lock_guard lock(update->mutex);
        if (!update->package) {
            answer.fail("updater: the update has not been downloaded");
            return {};
        }
    }
    app.runtime().spawn([shared, app_handle = fw::WeakApp(app), update, answer, channel, work,
                         busy = std::make_shared<BusyMark>(std::move(*busy))](fw::TaskContext& task) {
        auto outcome = [&]() -> Result<void> {
            std::optional<net::Bytes> package;
            if (work.downloads) {
                package = TRY(download(*shared, *update, *channel, task));
            } else {
                std::lock_guard lock(update->mutex);
                package = std::move(update->package);
                update->package.reset();
            }
            if (!work.installs) {
                std::lock_guard lock(update->mutex);
                update->package = std::move(package);
                return {};
            }
            const std::optional<fw::App> running = app_handle.lock();
            if (!running) return Err("updater: the application has ended");
            return install(*shared, *running, *package);
        }();
        busy->release();
        answer.send(outcome);
    });
    return {};
}

}  // namespace

fw::PluginConfig updater_plugin(const UpdaterPluginOptions& options) {
    return fw::PluginConfig{kUpdaterPluginName, options.plugin_settings, {}};
}

void register_updater_commands(commands::CommandTable& table, UpdaterPluginOptions options) {
    using namespace commands::param;
    using commands::AnsweredLater;
    using commands::LaterAnswer;
    using commands::Runs;
    auto shared = std::make_shared<Shared>();
    shared->options = std::move(options);
    table.add("plugin:updater|check", Runs::Sync,
              commands::handler<App, Webview, Later<commands::JsonText>>(
                  commands::answers(kCheckAnswer),
                  [shared](fw::App app, fw::Webview webview, LaterAnswer<commands::JsonText> answer) {
                      return check(shared, app, webview, std::move(answer));
                  }));
    table.add("plugin:updater|download", Runs::Sync,
              commands::handler<App, Webview, ResourceId<"rid">, PluginChannel<"onEvent">, Later<void>>(
                  [shared](fw::App app, fw::Webview webview, uint32_t rid, fw::Channel channel,
                           LaterAnswer<void> answer) {
                      return offer_command(shared, app, webview, rid, std::move(channel), {true, false},
                                           std::move(answer));
                  }));
    table.add(
        "plugin:updater|install", Runs::Sync,
        commands::handler<App, Webview, ResourceId<"rid">, Later<void>>([shared](fw::App app,
                                                                                 fw::Webview webview,
                                                                                 uint32_t rid,
                                                                                 LaterAnswer<void> answer) {
            return offer_command(shared, app, webview, rid, std::nullopt, {false, true}, std::move(answer));
        }));
    table.add("plugin:updater|download_and_install", Runs::Sync,
              commands::handler<App, Webview, ResourceId<"rid">, PluginChannel<"onEvent">, Later<void>>(
                  [shared](fw::App app, fw::Webview webview, uint32_t rid, fw::Channel channel,
                           LaterAnswer<void> answer) {
                      return offer_command(shared, app, webview, rid, std::move(channel), {true, true},
                                           std::move(answer));
                  }));
}

std::filesystem::path running_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return path;
}

}  // namespace korvane::updater
