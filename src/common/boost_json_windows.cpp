// The Windows build uses Boost.JSON header-only: its compiled part lives in this one file.
#include <boost/json/src.hpp>
