/*
 * Copies a string's bytes by pointer and length; the releasing variant copies first, then gives up
 * the reference.
 */
#include "ValuesTestSupport.h"

std::string Text(PLStringRef string) {
    if (string == nullptr) {
        return "<null>";
    }
    return std::string(PLStringGetCStringPtr(string), (size_t)PLStringGetLength(string));
}

std::string TakeText(PLStringRef string) {
    std::string text = Text(string);
    if (string != nullptr) {
        PLRelease(string);
    }
    return text;
}
