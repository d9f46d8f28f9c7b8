// Under AddressSanitizer an allocation too large to satisfy returns null, as
// it does without the sanitizer: the allocator's callers rely on that result.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
