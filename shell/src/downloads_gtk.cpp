#include <cstdio>
#include <string>

#include "app_impl.hpp"

namespace shell {

namespace {

struct DownloadTarget {
  App* app;
  std::string path;  // the reserved file; removed again when the download fails
};

void forget_target(gpointer data, GClosure*) { delete static_cast<DownloadTarget*>(data); }

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* target = static_cast<DownloadTarget*>(data);
  const DownloadPolicy& policy = target->app->downloads();
  if (!policy.folder) {
    webkit_download_cancel(download);
    return TRUE;
  }
  auto folder = policy.folder();
  if (!folder) {
    std::fprintf(stderr, "[shell] download cancelled: %s\n", folder.error().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  auto path = reserve_download_path(folder.value(), suggested != nullptr ? suggested : "");
  if (!path) {
    std::fprintf(stderr, "[shell] download cancelled: %s\n", path.error().c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  target->path = path.value().string();
  gchar* uri = g_filename_to_uri(target->path.c_str(), nullptr, nullptr);
  // The file is the empty reservation made just now, so writing over it replaces nothing of the user's.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto* target = static_cast<DownloadTarget*>(data);
  if (!target->path.empty()) {
    std::error_code ec;
    // Only an empty reservation goes; a partly written file is left for the user to see.
    if (std::filesystem::file_size(target->path, ec) == 0 && !ec) std::filesystem::remove(target->path, ec);
  }
  if (error != nullptr && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    std::fprintf(stderr, "[shell] download failed: %s\n", error->message);
  }
}

void on_finished(WebKitDownload*, gpointer data) {
  auto* target = static_cast<DownloadTarget*>(data);
  if (!target->path.empty()) std::fprintf(stderr, "[shell] downloaded %s\n", target->path.c_str());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* target = new DownloadTarget{static_cast<App*>(data), {}};
  // The last handler frees the target with the download's last signal connection.
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), target);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), target);
  g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination), target, forget_target,
                        static_cast<GConnectFlags>(0));
}

}  // namespace

void install_downloads(App& app, WebKitWebContext* ctx) {
  g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), &app);
}

}  // namespace shell
