// Generated helper: FW_MAP(f, a, b, ...) expands to f(a), f(b), ... for up to 40 arguments.
#pragma once

// Ends the chain. The steps are numbered because the preprocessor does not expand a macro again
// inside its own expansion, so one self-calling macro would stop after the first round.
#define FW_MAP_1(f, x) f(x)
// Peels off one argument and passes the rest down: FW_MAP_3(f, a, b, c) gives f(a), FW_MAP_2(f, b,
// c), then f(a), f(b), FW_MAP_1(f, c), and finally f(a), f(b), f(c).
#define FW_MAP_2(f, x, ...) f(x), FW_MAP_1(f, __VA_ARGS__)
#define FW_MAP_3(f, x, ...) f(x), FW_MAP_2(f, __VA_ARGS__)
#define FW_MAP_4(f, x, ...) f(x), FW_MAP_3(f, __VA_ARGS__)
#define FW_MAP_5(f, x, ...) f(x), FW_MAP_4(f, __VA_ARGS__)
#define FW_MAP_6(f, x, ...) f(x), FW_MAP_5(f, __VA_ARGS__)
#define FW_MAP_7(f, x, ...) f(x), FW_MAP_6(f, __VA_ARGS__)
#define FW_MAP_8(f, x, ...) f(x), FW_MAP_7(f, __VA_ARGS__)
#define FW_MAP_9(f, x, ...) f(x), FW_MAP_8(f, __VA_ARGS__)
#define FW_MAP_10(f, x, ...) f(x), FW_MAP_9(f, __VA_ARGS__)
#define FW_MAP_11(f, x, ...) f(x), FW_MAP_10(f, __VA_ARGS__)
#define FW_MAP_12(f, x, ...) f(x), FW_MAP_11(f, __VA_ARGS__)
#define FW_MAP_13(f, x, ...) f(x), FW_MAP_12(f, __VA_ARGS__)
#define FW_MAP_14(f, x, ...) f(x), FW_MAP_13(f, __VA_ARGS__)
#define FW_MAP_15(f, x, ...) f(x), FW_MAP_14(f, __VA_ARGS__)
#define FW_MAP_16(f, x, ...) f(x), FW_MAP_15(f, __VA_ARGS__)
#define FW_MAP_17(f, x, ...) f(x), FW_MAP_16(f, __VA_ARGS__)
#define FW_MAP_18(f, x, ...) f(x), FW_MAP_17(f, __VA_ARGS__)
#define FW_MAP_19(f, x, ...) f(x), FW_MAP_18(f, __VA_ARGS__)
#define FW_MAP_20(f, x, ...) f(x), FW_MAP_19(f, __VA_ARGS__)
#define FW_MAP_21(f, x, ...) f(x), FW_MAP_20(f, __VA_ARGS__)
#define FW_MAP_22(f, x, ...) f(x), FW_MAP_21(f, __VA_ARGS__)
#define FW_MAP_23(f, x, ...) f(x), FW_MAP_22(f, __VA_ARGS__)
#define FW_MAP_24(f, x, ...) f(x), FW_MAP_23(f, __VA_ARGS__)
#define FW_MAP_25(f, x, ...) f(x), FW_MAP_24(f, __VA_ARGS__)
#define FW_MAP_26(f, x, ...) f(x), FW_MAP_25(f, __VA_ARGS__)
#define FW_MAP_27(f, x, ...) f(x), FW_MAP_26(f, __VA_ARGS__)
#define FW_MAP_28(f, x, ...) f(x), FW_MAP_27(f, __VA_ARGS__)
#define FW_MAP_29(f, x, ...) f(x), FW_MAP_28(f, __VA_ARGS__)
#define FW_MAP_30(f, x, ...) f(x), FW_MAP_29(f, __VA_ARGS__)
#define FW_MAP_31(f, x, ...) f(x), FW_MAP_30(f, __VA_ARGS__)
#define FW_MAP_32(f, x, ...) f(x), FW_MAP_31(f, __VA_ARGS__)
#define FW_MAP_33(f, x, ...) f(x), FW_MAP_32(f, __VA_ARGS__)
#define FW_MAP_34(f, x, ...) f(x), FW_MAP_33(f, __VA_ARGS__)
#define FW_MAP_35(f, x, ...) f(x), FW_MAP_34(f, __VA_ARGS__)
#define FW_MAP_36(f, x, ...) f(x), FW_MAP_35(f, __VA_ARGS__)
#define FW_MAP_37(f, x, ...) f(x), FW_MAP_36(f, __VA_ARGS__)
#define FW_MAP_38(f, x, ...) f(x), FW_MAP_37(f, __VA_ARGS__)
#define FW_MAP_39(f, x, ...) f(x), FW_MAP_38(f, __VA_ARGS__)
// The longest step. A higher limit needs a new step here, another placeholder in FW_PICK and
// another name at the head of the list in FW_MAP, all together.
#define FW_MAP_40(f, x, ...) f(x), FW_MAP_39(f, __VA_ARGS__)
// Yields its 41st argument, whatever the others are.
#define FW_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, \
                _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, NAME, ...) \
  NAME
// The caller's arguments push the list of names to the right, so the one landing in 41st place
// matches their number: with 3 arguments it is the 38th name, FW_MAP_3. The names must therefore
// stay in descending order without gaps. A pair such as (ID, "id") counts as one argument, since
// its comma is inside parentheses. With 41 arguments, the last of them would be picked instead of
// a macro name.
#define FW_MAP(f, ...)                                                                                             \
  FW_PICK(__VA_ARGS__, FW_MAP_40, FW_MAP_39, FW_MAP_38, FW_MAP_37, FW_MAP_36, FW_MAP_35, FW_MAP_34, FW_MAP_33,     \
          FW_MAP_32, FW_MAP_31, FW_MAP_30, FW_MAP_29, FW_MAP_28, FW_MAP_27, FW_MAP_26, FW_MAP_25, FW_MAP_24,       \
          FW_MAP_23, FW_MAP_22, FW_MAP_21, FW_MAP_20, FW_MAP_19, FW_MAP_18, FW_MAP_17, FW_MAP_16, FW_MAP_15,       \
          FW_MAP_14, FW_MAP_13, FW_MAP_12, FW_MAP_11, FW_MAP_10, FW_MAP_9, FW_MAP_8, FW_MAP_7, FW_MAP_6, FW_MAP_5, \
          FW_MAP_4, FW_MAP_3, FW_MAP_2, FW_MAP_1)                                                                  \
  (f, __VA_ARGS__)
