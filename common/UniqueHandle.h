#pragma once

#include <memory>

// Owns a C library object and frees it with the library's own function, e.g.
// UniqueHandle<X509, X509_free>.
template <auto FreeFunction>
struct FreeWith {
    template <typename T>
    void operator()(T* handle) const
    {
        FreeFunction(handle);
    }
};

template <typename T, auto FreeFunction>
using UniqueHandle = std::unique_ptr<T, FreeWith<FreeFunction>>;
