#pragma once
// Owning holders for GLib and WebKit references, so that every early return gives its
// reference back.
#include <glib-object.h>

#include <memory>
#include <string>

namespace tolvdl::shell {

template <auto Unref>
struct UnrefWith {
  template <typename T>
  void operator()(T* object) const noexcept {
    Unref(object);
  }
};

// One reference, released with `Unref` (g_object_unref unless the type has its own).
template <typename T, auto Unref = g_object_unref>
using GOwned = std::unique_ptr<T, UnrefWith<Unref>>;

// Takes a reference the caller did not own yet.
template <typename T>
GOwned<T> g_ref(T* object) {
  return GOwned<T>(static_cast<T*>(g_object_ref(object)));
}

// The error's message (a fixed text when there is none); the error is freed.
inline std::string take_error(GError* error) {
  std::string text = error ? error->message : "未知错误";
  if (error) g_error_free(error);
  return text;
}

}  // namespace tolvdl::shell
