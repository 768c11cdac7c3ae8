/** @file ostrel_api.h
 *  How the public functions are marked: exported from a shared library, where everything else
 *  stays hidden.
 */
#ifndef OSTREL_API_H
#define OSTREL_API_H

/** Marks a public function of the library. */
#ifndef OSTREL_API
#if defined(_WIN32) && defined(OSTREL_SHARED_BUILD)
#define OSTREL_API __declspec(dllexport)
#elif defined(__GNUC__)
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif
#endif

#endif
