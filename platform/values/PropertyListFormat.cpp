// Formatting strings: the typed form that C++ callers reach through the template
// overload of PropertyList.h, and the plain variadic form with the C library's
// rules. Both refuse %n and positional arguments.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/values/PropertyListInternal.h"

namespace {

// ---- formatting ------------------------------------------------------------------

// One conversion of a format: "%" flags width precision length conversion.
struct Conversion {
    char flags[8];  // each flag at most once, zero-terminated
    bool widthFromArgument;
    long width;  // -1: none
    bool precisionFromArgument;
    long precision;  // -1: none
    char length[3];  // "", "hh", "h", "l", "ll", "j", "z", "t", "L"
    char conversion;
    size_t end;  // index after the conversion character
};

// Reads a decimal number of at most INT_MAX; false on overflow.
bool ReadNumber(const char *format, size_t count, size_t *position, long *number) {
    long value = 0;
    bool fits = true;
    while (*position < count && format[*position] >= '0' && format[*position] <= '9') {
        value = value * 10 + (format[*position] - '0');
        if (value > INT_MAX) {
            fits = false;
            value = INT_MAX;
        }
        (*position)++;
    }
    *number = value;
    return fits;
}

// Parses the conversion that starts at format[start] == '%'. False for a
// conversion that is refused: %n, positional arguments, unknown characters,
// numbers that do not fit.
bool ParseConversion(const char *format, size_t count, size_t start, Conversion *conversion) {
    Conversion parsed = {};
    size_t position = start + 1;
    size_t flagCount = 0;
    bool isValid = true;

    parsed.width = -1;
    parsed.precision = -1;
    while (position < count && strchr("-+ #0", format[position]) != nullptr &&
           format[position] != 0) {
        if (strchr(parsed.flags, format[position]) == nullptr) {
            parsed.flags[flagCount++] = format[position];
        }
        position++;
    }
    if (position < count && format[position] == '*') {
        parsed.widthFromArgument = true;
        position++;
    } else if (position < count && format[position] >= '1' && format[position] <= '9') {
        isValid = ReadNumber(format, count, &position, &parsed.width);
        if (isValid && position < count && format[position] == '$') {
            isValid = false;
        }
    }
    if (isValid && position < count && format[position] == '.') {
        position++;
        if (position < count && format[position] == '*') {
            parsed.precisionFromArgument = true;
            position++;
        } else {
            isValid = ReadNumber(format, count, &position, &parsed.precision);
        }
    }
    if (isValid && position < count) {
        char first = format[position];
        char second = position + 1 < count ? format[position + 1] : 0;
        if ((first == 'h' || first == 'l') && second == first) {
            parsed.length[0] = first;
            parsed.length[1] = first;
            position += 2;
        } else if (strchr("hljztL", first) != nullptr && first != 0) {
            parsed.length[0] = first;
            position++;
        }
    }
    if (isValid && position < count) {
        parsed.conversion = format[position];
        position++;
        isValid =
            strchr("diuoxXcspfFeEgGaA%", parsed.conversion) != nullptr && parsed.conversion != 0;
    } else {
        isValid = false;
    }
    if (isValid && parsed.conversion == '%') {
        isValid = position == start + 2;  // "%%" only
    }
    if (isValid) {
        parsed.end = position;
        *conversion = parsed;
    }
    return isValid;
}

// A growing text buffer.
struct TextBuffer {
    char *bytes = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    bool failed = false;
};

bool ReserveText(TextBuffer *buffer, size_t more) {
    if (!buffer->failed && (more > (size_t)INT32_MAX - buffer->count)) {
        buffer->failed = true;
    }
    if (!buffer->failed && buffer->count + more + 1 > buffer->capacity) {
        size_t newCapacity = buffer->capacity == 0 ? 64 : buffer->capacity;
        while (newCapacity < buffer->count + more + 1) {
            newCapacity *= 2;
        }
        char *grown = (char *)realloc(buffer->bytes, newCapacity);
        if (grown == nullptr) {
            buffer->failed = true;
        } else {
            buffer->bytes = grown;
            buffer->capacity = newCapacity;
        }
    }
    return !buffer->failed;
}

void AppendText(TextBuffer *buffer, const char *bytes, size_t count) {
    if (ReserveText(buffer, count)) {
        memcpy(buffer->bytes + buffer->count, bytes, count);
        buffer->count += count;
    }
}

// Formats one value with a conversion of our own making: measure, then write.
template <typename Value>
void AppendFormatted(TextBuffer *buffer, const char *conversionText, Value value) {
    int needed = snprintf(nullptr, 0, conversionText, value);
    if (needed < 0) {
        buffer->failed = true;
    }
    if (!buffer->failed && ReserveText(buffer, (size_t)needed)) {
        snprintf(buffer->bytes + buffer->count, (size_t)needed + 1, conversionText, value);
        buffer->count += (size_t)needed;
    }
}

bool TakeInteger(const PLFormatArgument *arguments, PLIndex count, PLIndex *next,
                 long long *value) {
    bool taken = false;
    if (*next < count) {
        const PLFormatArgument *argument = &arguments[*next];
        if (argument->kind == PLFormatArgument::kSigned) {
            *value = argument->signedValue;
            taken = true;
        } else if (argument->kind == PLFormatArgument::kUnsigned) {
            *value = (long long)argument->unsignedValue;
            taken = true;
        }
        (*next)++;
    }
    return taken;
}

long long NarrowSigned(long long value, const char *length) {
    long long narrowed = (int)value;
    if (strcmp(length, "hh") == 0) {
        narrowed = (signed char)value;
    } else if (strcmp(length, "h") == 0) {
        narrowed = (short)value;
    } else if (strcmp(length, "l") == 0 || strcmp(length, "z") == 0 || strcmp(length, "t") == 0) {
        narrowed = (long)value;
    } else if (strcmp(length, "ll") == 0 || strcmp(length, "j") == 0) {
        narrowed = value;
    }
    return narrowed;
}

unsigned long long NarrowUnsigned(unsigned long long value, const char *length) {
    unsigned long long narrowed = (unsigned int)value;
    if (strcmp(length, "hh") == 0) {
        narrowed = (unsigned char)value;
    } else if (strcmp(length, "h") == 0) {
        narrowed = (unsigned short)value;
    } else if (strcmp(length, "l") == 0 || strcmp(length, "z") == 0 || strcmp(length, "t") == 0) {
        narrowed = (unsigned long)value;
    } else if (strcmp(length, "ll") == 0 || strcmp(length, "j") == 0) {
        narrowed = value;
    }
    return narrowed;
}

// Formats one parsed conversion with the typed arguments; false when the
// arguments do not fit it.
bool AppendConversion(TextBuffer *buffer, Conversion *conversion, const PLFormatArgument *arguments,
                      PLIndex count, PLIndex *next) {
    bool fits = true;
    char conversionText[48] = {};
    size_t used = 0;
    long long number = 0;
    const PLFormatArgument *argument = nullptr;

    if (conversion->widthFromArgument) {
        fits = TakeInteger(arguments, count, next, &number) && number >= INT_MIN + 1 &&
               number <= INT_MAX;
        if (fits && number < 0) {
            // A negative width is a '-' flag and the positive width.
            if (strchr(conversion->flags, '-') == nullptr) {
                conversion->flags[strlen(conversion->flags)] = '-';
            }
            number = -number;
        }
        conversion->width = (long)number;
    }
    if (fits && conversion->precisionFromArgument) {
        fits =
            TakeInteger(arguments, count, next, &number) && number >= INT_MIN && number <= INT_MAX;
        conversion->precision = number < 0 ? -1 : (long)number;
    }
    if (fits && conversion->conversion != '%') {
        fits = *next < count;
        if (fits) {
            argument = &arguments[*next];
            (*next)++;
        }
    }
    if (fits) {
        conversionText[used++] = '%';
        for (size_t index = 0; conversion->flags[index] != 0; index++) {
            conversionText[used++] = conversion->flags[index];
        }
        if (conversion->width >= 0) {
            used += (size_t)snprintf(conversionText + used, sizeof(conversionText) - used, "%ld",
                                     conversion->width);
        }
        if (conversion->precision >= 0) {
            used += (size_t)snprintf(conversionText + used, sizeof(conversionText) - used, ".%ld",
                                     conversion->precision);
        }
    }
    if (fits) {
        char kind = conversion->conversion;
        const char *length = conversion->length;

        if (kind == '%') {
            AppendText(buffer, "%", 1);
        } else if (kind == 'd' || kind == 'i' || kind == 'u' || kind == 'o' || kind == 'x' ||
                   kind == 'X') {
            fits = (argument->kind == PLFormatArgument::kSigned ||
                    argument->kind == PLFormatArgument::kUnsigned) &&
                   strcmp(length, "L") != 0;
            if (fits) {
                conversionText[used++] = 'l';
                conversionText[used++] = 'l';
                conversionText[used++] = kind;
                unsigned long long raw = argument->kind == PLFormatArgument::kSigned
                                             ? (unsigned long long)argument->signedValue
                                             : argument->unsignedValue;
                if (kind == 'd' || kind == 'i') {
                    AppendFormatted(buffer, conversionText, NarrowSigned((long long)raw, length));
                } else {
                    AppendFormatted(buffer, conversionText, NarrowUnsigned(raw, length));
                }
            }
        } else if (kind == 'c') {
            fits = (argument->kind == PLFormatArgument::kSigned ||
                    argument->kind == PLFormatArgument::kUnsigned) &&
                   length[0] == 0;
            if (fits) {
                conversionText[used++] = 'c';
                AppendFormatted(buffer, conversionText, (int)(unsigned char)argument->signedValue);
            }
        } else if (kind == 's') {
            fits = argument->kind == PLFormatArgument::kText && length[0] == 0;
            if (fits) {
                conversionText[used++] = 's';
                AppendFormatted(buffer, conversionText,
                                argument->text != nullptr ? argument->text : "(null)");
            }
        } else if (kind == 'p') {
            fits = (argument->kind == PLFormatArgument::kPointer ||
                    argument->kind == PLFormatArgument::kText) &&
                   length[0] == 0;
            if (fits) {
                conversionText[used++] = 'p';
                AppendFormatted(buffer, conversionText, argument->pointer);
            }
        } else {
            fits = argument->kind == PLFormatArgument::kFloating &&
                   (length[0] == 0 || strcmp(length, "l") == 0);
            if (fits) {
                conversionText[used++] = kind;
                AppendFormatted(buffer, conversionText, argument->floatingValue);
            }
        }
    }
    return fits;
}

// True when every conversion of the format is one we take.
bool IsAcceptedFormat(const char *format, size_t count) {
    bool isAccepted = true;
    size_t position = 0;
    while (isAccepted && position < count) {
        if (format[position] == '%') {
            Conversion conversion = {};
            isAccepted = ParseConversion(format, count, position, &conversion);
            position = isAccepted ? conversion.end : position;
        } else {
            position++;
        }
    }
    return isAccepted;
}

}  // namespace

PLStringRef PLStringCreateWithFormat(PLAllocatorRef, const void *, PLStringRef format, ...) {
    PLStringOpaque *string = nullptr;
    bool isValid = PLIsOfType(format, kPLTypeString);
    int needed = -1;
    va_list arguments;

    // Only the text before a zero byte is a format for the C library.
    if (isValid) {
        isValid = IsAcceptedFormat(format->bytes, strlen(format->bytes));
    }
    if (isValid) {
        va_start(arguments, format);
        needed = vsnprintf(nullptr, 0, format->bytes, arguments);
        va_end(arguments);
        isValid = needed >= 0;
    }
    if (isValid) {
        string = PLAllocateString(nullptr, (size_t)needed, 0);
    }
    if (string != nullptr) {
        va_start(arguments, format);
        vsnprintf(const_cast<char *>(string->bytes), (size_t)needed + 1, format->bytes, arguments);
        va_end(arguments);
        string->hash = PLHashBytes(string->bytes, (size_t)needed);
    }
    return string;
}

PLStringRef PLStringCreateWithFormatArguments(PLAllocatorRef, const void *, PLStringRef format,
                                              const PLFormatArgument *arguments, PLIndex count) {
    PLStringRef string = nullptr;
    TextBuffer buffer;
    bool isValid =
        PLIsOfType(format, kPLTypeString) && count >= 0 && (count == 0 || arguments != nullptr);
    PLIndex next = 0;
    size_t position = 0;

    while (isValid && !buffer.failed && position < (size_t)format->length) {
        const char *text = format->bytes;
        size_t length = (size_t)format->length;
        if (text[position] == '%') {
            Conversion conversion = {};
            isValid = ParseConversion(text, length, position, &conversion) &&
                      AppendConversion(&buffer, &conversion, arguments, count, &next);
            position = conversion.end;
        } else {
            const char *percent = (const char *)memchr(text + position, '%', length - position);
            size_t literal =
                percent != nullptr ? (size_t)(percent - (text + position)) : length - position;
            AppendText(&buffer, text + position, literal);
            position += literal;
        }
    }
    if (isValid && !buffer.failed) {
        string = PLAllocateString(buffer.count == 0 ? "" : buffer.bytes, buffer.count, 0);
    }
    free(buffer.bytes);
    return string;
}
