#pragma once
// The web engine lives in a module of its own that the shell loads when it makes the first web view: the
// engine and its many libraries cost most of the program's start-up time, and the local server is up and
// answering before they are needed. Plain C entry points, so the two sides share no C++ types.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVREN_WEB_VIEW_MODULE_ABI 3

// What the program offers the module. Every call comes on the toolkit's thread.
typedef struct TovrenWebViewHost {
  int abi;  // TOVREN_WEB_VIEW_MODULE_ABI
  // Where to save a download the page asks for, given the name the server suggested: an absolute path
  // allocated with malloc (the module frees it), or NULL to cancel the download.
  char* (*download_path)(const char* suggested_name);
  // level 0: information, 1: warning.
  void (*log)(int level, const char* message);
  // The pages' process kept ending and the module stopped starting it again: the windows stay blank.
  void (*pages_failed)(void);
} TovrenWebViewHost;

// Sets up the shared web context once; 0 when the host's ABI does not match.
typedef int (*TovrenWebViewsInitFn)(const TovrenWebViewHost* host);
#define TOVREN_WEB_VIEWS_INIT_SYMBOL "tovren_web_views_init"

// Puts a web view into `window` (a GtkWindow*), shows it and starts loading `url`. With `related` (a view
// made earlier) the new view shares that view's web process, so the program's pages cost one page process,
// not one each. Returns the view (a GtkWidget*), or NULL with a message for the user in `error`.
typedef void* (*TovrenWebViewNewFn)(void* window, const char* url, int transparent_background, void* related,
                                    char* error, size_t error_size);
#define TOVREN_WEB_VIEW_NEW_SYMBOL "tovren_web_view_new"

#ifdef __cplusplus
}
#endif
