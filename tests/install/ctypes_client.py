"""Lists, adds and removes a login item through an installed libquarvel.so.0 with
ctypes alone, and checks each answer.

ctypes_client.py LIBRARY PATH: PATH is added hidden, found at the end of the list
with its file URL, removed, and the list is back to what it was. Exits 0 when all
of it held; prints what went wrong otherwise.
"""
import ctypes
import sys


def load(path):
    quarvel = ctypes.CDLL(path)
    ref = ctypes.c_void_p
    for name, result, arguments in [
        ("QVCopyLoginItems", ctypes.c_int32, [ctypes.POINTER(ref)]),
        ("QVAddURLAtEnd", ctypes.c_int32, [ref, ctypes.c_uint8]),
        ("QVRemove", ctypes.c_int32, [ctypes.c_int32]),
        ("PLRelease", None, [ref]),
        ("PLArrayGetCount", ctypes.c_int32, [ref]),
        ("PLArrayGetValueAtIndex", ref, [ref, ctypes.c_int32]),
        ("PLDictionaryGetValue", ref, [ref, ref]),
        ("PLURLGetString", ref, [ref]),
        ("PLStringGetCStringPtr", ctypes.c_char_p, [ref]),
        ("PLBooleanGetValue", ctypes.c_uint8, [ref]),
        ("PLURLCreateFromFileSystemRepresentation", ref,
         [ref, ctypes.c_char_p, ctypes.c_int32, ctypes.c_uint8]),
        ("StatusDescription", ctypes.c_char_p, [ctypes.c_int32]),
    ]:
        function = getattr(quarvel, name)
        function.restype = result
        function.argtypes = arguments
    return quarvel


def check(quarvel, what, status):
    if status != 0:
        sys.exit("%s: status %d (%s)" % (what, status,
                                         quarvel.StatusDescription(status).decode()))


def login_items(quarvel):
    """The login items as (URL, hidden) pairs."""
    urlKey = ctypes.c_void_p.in_dll(quarvel, "kQVItemURLKey")
    hiddenKey = ctypes.c_void_p.in_dll(quarvel, "kQVItemHiddenKey")
    items = ctypes.c_void_p()
    check(quarvel, "list", quarvel.QVCopyLoginItems(ctypes.byref(items)))
    result = []
    try:
        for index in range(quarvel.PLArrayGetCount(items)):
            item = quarvel.PLArrayGetValueAtIndex(items, index)
            url = quarvel.PLDictionaryGetValue(item, urlKey)
            hidden = quarvel.PLDictionaryGetValue(item, hiddenKey)
            if not url or not hidden:
                sys.exit("list: item %d lacks its URL or its hidden flag" % index)
            text = quarvel.PLStringGetCStringPtr(quarvel.PLURLGetString(url)).decode()
            result.append((text, bool(quarvel.PLBooleanGetValue(hidden))))
    finally:
        quarvel.PLRelease(items)
    return result


def main():
    library, path = sys.argv[1], sys.argv[2].encode()
    quarvel = load(library)
    before = login_items(quarvel)

    url = quarvel.PLURLCreateFromFileSystemRepresentation(None, path, len(path), 0)
    if not url:
        sys.exit("no URL for %r" % path)
    try:
        check(quarvel, "add", quarvel.QVAddURLAtEnd(url, 1))
    finally:
        quarvel.PLRelease(url)

    after = login_items(quarvel)
    expected = ("file://" + path.decode(), True)
    if after != before + [expected]:
        sys.exit("after adding: %r, expected %r at the end of %r" % (after, expected, before))

    check(quarvel, "remove", quarvel.QVRemove(len(after) - 1))
    end = login_items(quarvel)
    if end != before:
        sys.exit("after removing: %r, expected %r" % (end, before))

    # A position that names nothing comes back as a status, not as a crash.
    if quarvel.QVRemove(len(end) + 5) == 0:
        sys.exit("removing a missing position succeeded")
    print("ctypes: listed %d, added and removed %s" % (len(before), expected[0]))


if __name__ == "__main__":
    main()
