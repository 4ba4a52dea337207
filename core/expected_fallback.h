#pragma once
#error "this compiler's library has no std::expected"
