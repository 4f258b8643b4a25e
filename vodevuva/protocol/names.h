#pragma once
#include <array>
#include <string_view>

// The names the local IPC protocol carries: request methods and event names, compared byte for
// byte (case-sensitive).
namespace qm::ipc {

namespace method {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kUiHello = "ui.hello";
inline constexpr std::string_view kLogsTail = "logs.tail";
inline constexpr std::string_view kSettingsGet = "settings.get";
inline constexpr std::string_view kSettingsSave = "settings.save";
inline constexpr std::string_view kLogin = "login";
inline constexpr std::string_view kLoginPassword = "login.password";
inline constexpr std::string_view kAccountRequestCode = "account.requestCode";
inline constexpr std::string_view kAccountRegister = "account.register";
inline constexpr std::string_view kCapabilitiesList = "capabilities.list";
inline constexpr std::string_view kCapabilitiesRescan = "capabilities.rescan";
inline constexpr std::string_view kCapabilitySetEnabled = "capability.setEnabled";
inline constexpr std::string_view kTasksList = "tasks.list";
inline constexpr std::string_view kTaskCancel = "task.cancel";
inline constexpr std::string_view kModelGet = "model.get";
inline constexpr std::string_view kModelSave = "model.save";
inline constexpr std::string_view kOpenExternal = "openExternal";
inline constexpr std::string_view kUpdatesGet = "updates.get";
inline constexpr std::string_view kUpdatesCheck = "updates.check";
inline constexpr std::string_view kUpdatesInstall = "updates.install";
inline constexpr std::string_view kBrowserRuntimeGet = "browser.runtime.get";
inline constexpr std::string_view kBrowserRuntimeInstall = "browser.runtime.install";
inline constexpr std::string_view kBrowserRuntimeOpenOfflineDownload = "browser.runtime.openOfflineDownload";
inline constexpr std::string_view kWorkspacesList = "workspaces.list";
inline constexpr std::string_view kWorkspacesAdd = "workspaces.add";
inline constexpr std::string_view kWorkspacesRemove = "workspaces.remove";
inline constexpr std::string_view kWorkspacesSetPermission = "workspaces.setPermission";
inline constexpr std::string_view kCommandsList = "commands.list";
inline constexpr std::string_view kPluginsList = "plugins.list";
inline constexpr std::string_view kMarketCatalog = "market.catalog";
inline constexpr std::string_view kMarketInstall = "market.install";
inline constexpr std::string_view kMarketInstallOffline = "market.installOffline";
inline constexpr std::string_view kMarketInstalled = "market.installed";
inline constexpr std::string_view kMarketUninstall = "market.uninstall";
inline constexpr std::string_view kMarketRollback = "market.rollback";
inline constexpr std::string_view kMarketSetEnabled = "market.setEnabled";
inline constexpr std::string_view kPluginsRescan = "plugins.rescan";
inline constexpr std::string_view kChatList = "chat.list";
inline constexpr std::string_view kChatNew = "chat.new";
inline constexpr std::string_view kChatHistory = "chat.history";
inline constexpr std::string_view kChatEvents = "chat.events";
inline constexpr std::string_view kChatSend = "chat.send";
inline constexpr std::string_view kChatAttach = "chat.attach";
inline constexpr std::string_view kChatAttachment = "chat.attachment";
inline constexpr std::string_view kChatDetach = "chat.detach";
inline constexpr std::string_view kChatCancel = "chat.cancel";
inline constexpr std::string_view kChatDelete = "chat.delete";
inline constexpr std::string_view kReconnect = "reconnect";
inline constexpr std::string_view kShutdown = "shutdown";

// Every method the core serves, in the order its dispatcher compares them.
inline constexpr std::array kAll = {
    kStatus, kUiHello, kLogsTail, kSettingsGet, kSettingsSave, kLogin, kLoginPassword,
    kAccountRequestCode, kAccountRegister, kCapabilitiesList, kCapabilitiesRescan,
    kCapabilitySetEnabled, kTasksList, kTaskCancel, kModelGet, kModelSave, kOpenExternal,
    kUpdatesGet, kUpdatesCheck, kUpdatesInstall, kBrowserRuntimeGet, kBrowserRuntimeInstall,
    kBrowserRuntimeOpenOfflineDownload, kWorkspacesList, kWorkspacesAdd, kWorkspacesRemove,
    kWorkspacesSetPermission, kCommandsList, kPluginsList, kMarketCatalog, kMarketInstall,
    kMarketInstallOffline, kMarketInstalled, kMarketUninstall, kMarketRollback, kMarketSetEnabled,
    kPluginsRescan, kChatList, kChatNew, kChatHistory, kChatEvents, kChatSend, kChatAttach,
    kChatAttachment, kChatDetach, kChatCancel, kChatDelete, kReconnect, kShutdown};
}  // namespace method

namespace event {
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kChat = "chat";
inline constexpr std::string_view kUpdate = "update";
inline constexpr std::string_view kMarket = "market";
inline constexpr std::string_view kBrowserRuntime = "browserRuntime";
// One delegated task as it now is, and the ids dropped from the list: {"task", "removed"}.
inline constexpr std::string_view kDelegatedTask = "delegatedTask";
// To the client whose browser sign-in is waiting: whether the browser opened, and when it did
// not, the address to open by hand.
inline constexpr std::string_view kLogin = "login";
// Not sent by the core: the UI shell's own line to its page when the connection ends.
inline constexpr std::string_view kDisconnected = "disconnected";
}  // namespace event

}  // namespace qm::ipc
