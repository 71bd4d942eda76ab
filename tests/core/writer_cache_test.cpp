#include "writer_cache.hpp"
