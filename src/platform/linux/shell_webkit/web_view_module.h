#pragma once
// The web engine lives in a module of its own that the shell loads when it makes the first web view: the
// engine and its many libraries cost most of the program's start-up time, and the local server is up and
// answering before they are needed. Plain C entry points, so the two sides share no C++ types.
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOVREN_WEB_VIEW_MODULE_ABI 4

// What the program offers the module. Every call comes on the toolkit's thread, but the download calls,
// which may block on the download folder and come on a worker thread.
typedef struct TovrenWebViewHost {
  int abi;  // TOVREN_WEB_VIEW_MODULE_ABI
  // A file of the program's own for a download the page asks for, given the name the server suggested:
  // made new in the user's download folder under a private name, so that the engine, which truncates what
  // it opens, never opens a file of the user's. Returns a handle and the file's path in `part` (malloc,
  // the module frees it), or NULL with a reason for the user in `why` (malloc).
  void* (*download_begin)(const char* suggested_name, char** part, char** why);
  // The engine wrote `received` bytes into the file: checks they are on the disk and gives the file its
  // name, or a numbered one when that is taken, never replacing a file. Returns the name it got (malloc),
  // or NULL with a reason in `why`; the file is then removed. Frees the handle.
  char* (*download_finish)(void* file, unsigned long long received, char** why);
  // The download failed: removes the file when it is still the one made for it, and returns why writing
  // `size` bytes there fails, for the user (malloc). Frees the handle.
  char* (*download_fail)(void* file, unsigned long long size);
  // level 0: information, 1: warning.
  void (*log)(int level, const char* message);
  // The pages' process kept ending and the module stopped starting it again: the windows stay blank.
  void (*pages_failed)(void);
  // A page asked to go to an address that is not one of the program's pages (a link to the web): it is
  // opened in the system browser instead.
  void (*open_external)(const char* uri);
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
