#pragma once

#include "common/UniqueHandle.h"

#include <gio/gio.h>

// Owning handles for the GLib objects the D-Bus backends keep.
using GObjectHandle = UniqueHandle<GObject, g_object_unref>;
using GDBusConnectionHandle = UniqueHandle<GDBusConnection, g_object_unref>;
using GCancellableHandle = UniqueHandle<GCancellable, g_object_unref>;
using GVariantHandle = UniqueHandle<GVariant, g_variant_unref>;
using GErrorHandle = UniqueHandle<GError, g_error_free>;
