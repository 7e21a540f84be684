// USB target devices, their interfaces and pipes: device descriptor, configuration selection,
// pipe information, synchronous and control transfers, port reset and the continuous reader.
// A pipe is an I/O target of its own: WdfUsbTargetPipeGetIoTarget answers the pipe's handle, and
// WdfIoTargetStart/WdfIoTargetStop on it start and stop its continuous reader.
#pragma once

#include "platform/wdf/iotarget.h"
#include "platform/wdf/memory.h"
#include "platform/wdf/object.h"
#include "platform/wdf/request.h"

struct WDFUSBDEVICE_OBJECT_T;
using WDFUSBDEVICE = WDFUSBDEVICE_OBJECT_T*;
struct WDFUSBINTERFACE_OBJECT_T;
using WDFUSBINTERFACE = WDFUSBINTERFACE_OBJECT_T*;
struct WDFUSBPIPE_OBJECT_T;
using WDFUSBPIPE = WDFUSBPIPE_OBJECT_T*;

using WDFCONTEXT = PVOID;
using USBD_STATUS = LONG;

#define USBD_CLIENT_CONTRACT_VERSION_602 0x602u

// The 18-byte device descriptor as the device sends it (little-endian fields).
#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10);
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

struct WDF_USB_DEVICE_CREATE_CONFIG {
    ULONG Size;
    ULONG USBDClientContractVersion;
};
using PWDF_USB_DEVICE_CREATE_CONFIG = WDF_USB_DEVICE_CREATE_CONFIG*;

inline void WDF_USB_DEVICE_CREATE_CONFIG_INIT(PWDF_USB_DEVICE_CREATE_CONFIG Config, ULONG ContractVersion)
{
    *Config = {};
    Config->Size = sizeof(WDF_USB_DEVICE_CREATE_CONFIG);
    Config->USBDClientContractVersion = ContractVersion;
}

enum WDF_USB_PIPE_TYPE : int {
    WdfUsbPipeTypeInvalid = 0,
    WdfUsbPipeTypeControl = 1,
    WdfUsbPipeTypeIsochronous = 2,
    WdfUsbPipeTypeBulk = 3,
    WdfUsbPipeTypeInterrupt = 4,
};

struct WDF_USB_PIPE_INFORMATION {
    ULONG Size;
    ULONG MaximumPacketSize;
    UCHAR EndpointAddress; // bit 7 set: IN
    UCHAR Interval;
    UCHAR SettingIndex;
    WDF_USB_PIPE_TYPE PipeType;
    ULONG MaximumTransferSize;
};
using PWDF_USB_PIPE_INFORMATION = WDF_USB_PIPE_INFORMATION*;

inline void WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION Info)
{
    *Info = {};
    Info->Size = sizeof(WDF_USB_PIPE_INFORMATION);
}

struct WDF_USB_INTERFACE_SETTING_PAIR {
    WDFUSBINTERFACE UsbInterface;
    UCHAR SettingIndex;
};
using PWDF_USB_INTERFACE_SETTING_PAIR = WDF_USB_INTERFACE_SETTING_PAIR*;

enum WdfUsbTargetDeviceSelectConfigType : int {
    WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
    WdfUsbTargetDeviceSelectConfigTypeDeconfig = 1,
    WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 2,
    WdfUsbTargetDeviceSelectConfigTypeMultiInterface = 3,
};

struct WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
    ULONG Size;
    WdfUsbTargetDeviceSelectConfigType Type;
    union {
        struct {
            UCHAR NumberConfiguredPipes;            // out
            WDFUSBINTERFACE ConfiguredUsbInterface; // out
        } SingleInterface;
        struct {
            UCHAR NumberInterfaces;
            PWDF_USB_INTERFACE_SETTING_PAIR Pairs;
            UCHAR NumberOfConfiguredInterfaces; // out
        } MultiInterface;
    } Types;
};
using PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS = WDF_USB_DEVICE_SELECT_CONFIG_PARAMS*;

inline void
WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_MULTIPLE_INTERFACES(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params,
                                                             UCHAR NumberInterfaces,
                                                             PWDF_USB_INTERFACE_SETTING_PAIR Pairs)
{
    *Params = {};
    Params->Size = sizeof(WDF_USB_DEVICE_SELECT_CONFIG_PARAMS);
    Params->Type = WdfUsbTargetDeviceSelectConfigTypeMultiInterface;
    Params->Types.MultiInterface.NumberInterfaces = NumberInterfaces;
    Params->Types.MultiInterface.Pairs = Pairs;
}

// A buffer the caller describes for a synchronous transfer.
enum WDF_MEMORY_DESCRIPTOR_TYPE : int {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer = 1,
    WdfMemoryDescriptorTypeHandle = 3,
};

struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;

inline void WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG Length)
{
    *Descriptor = {};
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = Length;
}

// The 8-byte setup packet of a control transfer.
enum WDF_USB_BMREQUEST_DIRECTION : int {
    BmRequestHostToDevice = 0,
    BmRequestDeviceToHost = 1,
};
enum WDF_USB_BMREQUEST_TYPE : int {
    BmRequestStandard = 0,
    BmRequestClass = 1,
    BmRequestVendor = 2,
};
enum WDF_USB_BMREQUEST_RECIPIENT : int {
    BmRequestToDevice = 0,
    BmRequestToInterface = 1,
    BmRequestToEndpoint = 2,
    BmRequestToOther = 3,
};

#pragma pack(push, 1)
struct WDF_USB_CONTROL_SETUP_PACKET {
    struct {
        UCHAR bmRequestType; // direction << 7 | type << 5 | recipient
        UCHAR bRequest;
        USHORT wValue;
        USHORT wIndex;
        USHORT wLength; // set by the framework from the data stage
    } Packet;
};
#pragma pack(pop)
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8);
using PWDF_USB_CONTROL_SETUP_PACKET = WDF_USB_CONTROL_SETUP_PACKET*;

inline void WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(PWDF_USB_CONTROL_SETUP_PACKET Packet,
                                                     WDF_USB_BMREQUEST_DIRECTION Direction,
                                                     WDF_USB_BMREQUEST_RECIPIENT Recipient, UCHAR Request,
                                                     USHORT Value, USHORT Index)
{
    *Packet = {};
    Packet->Packet.bmRequestType =
        static_cast<UCHAR>((Direction << 7) | (BmRequestVendor << 5) | (Recipient & 0x1F));
    Packet->Packet.bRequest = Request;
    Packet->Packet.wValue = Value;
    Packet->Packet.wIndex = Index;
}

// The continuous reader: the framework keeps NumPendingReads reads of TransferLength bytes
// pending on a bulk-in pipe while its target is started, and calls the completion routine on its
// reader thread for each one that completes, one at a time. A failed read calls the readers-failed
// routine; TRUE asks the framework to reset the pipe and read again, FALSE stops the reader.
using EVT_WDF_USB_READER_COMPLETION_ROUTINE = void(WDFUSBPIPE Pipe, WDFMEMORY Buffer,
                                                   size_t NumBytesTransferred, WDFCONTEXT Context);
using PFN_WDF_USB_READER_COMPLETION_ROUTINE = EVT_WDF_USB_READER_COMPLETION_ROUTINE*;
using EVT_WDF_USB_READERS_FAILED = BOOLEAN(WDFUSBPIPE Pipe, NTSTATUS Status, USBD_STATUS UsbdStatus);
using PFN_WDF_USB_READERS_FAILED = EVT_WDF_USB_READERS_FAILED*;

struct WDF_USB_CONTINUOUS_READER_CONFIG {
    ULONG Size;
    size_t TransferLength;
    size_t HeaderLength;
    size_t TrailerLength;
    UCHAR NumPendingReads; // 0: the framework's default (1 here)
    PWDF_OBJECT_ATTRIBUTES BufferAttributes;
    PFN_WDF_USB_READER_COMPLETION_ROUTINE EvtUsbTargetPipeReadComplete;
    WDFCONTEXT EvtUsbTargetPipeReadCompleteContext;
    PFN_WDF_USB_READERS_FAILED EvtUsbTargetPipeReadersFailed;
};
using PWDF_USB_CONTINUOUS_READER_CONFIG = WDF_USB_CONTINUOUS_READER_CONFIG*;

inline void WDF_USB_CONTINUOUS_READER_CONFIG_INIT(PWDF_USB_CONTINUOUS_READER_CONFIG Config,
                                                  PFN_WDF_USB_READER_COMPLETION_ROUTINE Complete,
                                                  WDFCONTEXT Context, size_t TransferLength)
{
    *Config = {};
    Config->Size = sizeof(WDF_USB_CONTINUOUS_READER_CONFIG);
    Config->TransferLength = TransferLength;
    Config->EvtUsbTargetPipeReadComplete = Complete;
    Config->EvtUsbTargetPipeReadCompleteContext = Context;
}
