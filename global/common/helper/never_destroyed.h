// Process-wide objects made on first use and never destroyed. Pool threads are never joined
// and may still use these objects while static destructors run, so nothing here is ever
// freed. Creation is thread-safe (function-local statics); each call site is its own object.
#pragma once

#include <boost/shared_ptr.hpp>

namespace common {
namespace helper {

// The one T of this call site, built by make() (returns a pointer made with new). The lambda
// makes every call site an instantiation of its own, so two sites never share an object.
template <class T, class Make>
T& neverDestroyed(Make make) {
    static T* object = make();
    return *object;
}

// The one shared T of this call site, built by make() (a lambda of the owning class, so that
// private constructors stay private): returns a pointer made with new.
template <class T, class Make>
const boost::shared_ptr<T>& neverDestroyedShared(Make make) {
    static boost::shared_ptr<T>* object = new boost::shared_ptr<T>(make());
    return *object;
}

}  // namespace helper
}  // namespace common
