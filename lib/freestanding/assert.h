/* Assertions of the libraries compile away in the image. */
#ifndef ORVEK_FREESTANDING_ASSERT_H
#define ORVEK_FREESTANDING_ASSERT_H
#define assert(condition) ((void)0)
#endif
