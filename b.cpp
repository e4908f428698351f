// Sends f<T>() to C<T>::build, which exists only for types under eight bytes, such as the empty X
// that use() passes; the primary C is declared but never defined.
template <class T> struct C;
template <class T> concept Small = sizeof(T) < 8;
template <class T> requires Small<T> struct C<T> { static int build(); };
namespace { struct Y {}; }
struct X {};
template <class T> int f() { return C<T>::build(); }
int use() { return f<X>(); }
