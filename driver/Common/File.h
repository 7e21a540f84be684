// Folders, whole-file reads and writes, file sizes and bitmap dumps. Every failure is logged once
// at level 4 and reported as FALSE.
#pragma once

#include "platform/types.h"

// Creates every folder of a path "X:\a\b\name"; the part after the last separator is a file name
// and is not created. Existing folders are no error. FALSE for a path without drive letter and
// colon, or when a folder cannot be created.
BOOL CreateMultiDirectoryW(LPCWSTR path);
// The same for a narrow (UTF-8) path.
BOOL CreateMultiDirectoryA(LPCSTR path);

BOOL FileExistsW(LPCWSTR path);

// Reads exactly size bytes from the start of the file.
BOOL ReadFromFileW(LPCWSTR path, PVOID buffer, UINT32 size);

// Creates or truncates the file and writes size bytes (a size of 0 counts as a failed write).
BOOL SaveToFileW2(LPCWSTR path, const void* buffer, UINT32 size);

// The file's size, low and (when asked) high 32 bits.
BOOL _GetFileSizeW(LPCWSTR path, UINT32* sizeLow, UINT32* sizeHigh);

// Writes the pixels as a BMP file: a 54-byte header, or 1,078 bytes with a grey-ramp palette for 8
// bits per pixel, then the rows in the caller's order (with a positive height readers show the
// first row at the bottom). Rows of tightly packed pixels (pixelBytes equal to
// height * ceil(width * bitsPerPixel / 8)) are padded to the 4-byte multiple the format requires;
// any other pixel data is written unchanged.
BOOL SaveAsBitmap(LPCWSTR path, UINT32 width, UINT32 height, UINT16 bitsPerPixel, const void* pixels,
                  UINT32 pixelBytes);
