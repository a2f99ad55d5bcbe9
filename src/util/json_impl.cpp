// The one translation unit that compiles Boost.JSON, the fast reader behind parse_json.
#include <boost/json/src.hpp>
