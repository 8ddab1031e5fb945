// The driver's entry and exit: discovery of the PC Cards the platform left in the registry,
// a device for each, the report of the port ranges they use, and unload.
#pragma once

#include <ntddk.h>

#define DISCOVERY_KEY u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\PCMCIA PCCARDs"
#define DISCOVERY_VALUE_PREFIX u"VSKDRV04"
#define MAX_DISCOVERY_CALLS 10

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
VOID UnloadDriver(PDRIVER_OBJECT DriverObject);
NTSTATUS CreateAndStartDevice(PDRIVER_OBJECT DriverObject);
NTSTATUS ReportResources(PDRIVER_OBJECT DriverObject, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor);
