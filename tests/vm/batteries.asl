/*
 * The guest's batteries and adapter, for the vm preset. Every figure lives in
 * the memory of QEMU's pc-testdev (64 KiB at 0xFF000000, which keeps what is
 * written), so the checks inside the guest change the batteries with plain
 * stores and then raise a Notify through the Generic Event Device below.
 * The layout is tests/vm/machine.h's; change both together.
 */
DefinitionBlock ("", "SSDT", 2, "PELMRA", "BATTERY", 1)
{
    Scope (\_SB)
    {
        OperationRegion (TDEV, SystemMemory, 0xFF000000, 0x100)
        Field (TDEV, DWordAcc, NoLock, Preserve)
        {
            /* BAT0 at 0x00: _BIX, mWh. */
            A0AB, 32, A0SS, 32, A0RT, 32, A0RC, 32,
            A0VT, 32, A0FC, 32, A0DC, 32, A0DV, 32,
            A0CY, 32, Offset (0x40),
            /* BAT1 at 0x40: _BIF, mAh. */
            A1AB, 32, A1SS, 32, A1RT, 32, A1RC, 32,
            A1VT, 32, A1FC, 32, A1DC, 32, A1DV, 32,
            A1CY, 32, Offset (0x80),
            /* The adapter at 0x80. */
            ADPS, 32, Offset (0xC0),
            /* What the next event notifies, a bit per Notify (machine.h). */
            NTFY, 32
        }

        Device (BAT0)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 0)
            /* Present at the boot's scan (zeroed memory), or no driver binds. */
            Method (_STA, 0, NotSerialized) { If (A0AB) { Return (0) } Return (0x1F) }
            Method (_BIX, 0, Serialized)
            {
                Name (PKG, Package (20) {
                    0, 0, 0, 0, 1, 0, 0, 0, 0, 100000, 0, 0, 0, 0, 1, 1,
                    "VM-BIX-0", "B0-0042", "LION", "PELMORA" })
                PKG [2] = A0DC
                PKG [3] = A0FC
                PKG [5] = A0DV
                PKG [6] = A0DC / 10
                PKG [7] = A0DC / 20
                PKG [8] = A0CY
                Return (PKG)
            }
            Method (_BST, 0, Serialized)
            {
                Name (PKG, Package (4) { 0, 0, 0, 0 })
                PKG [0] = A0SS
                PKG [1] = A0RT
                PKG [2] = A0RC
                PKG [3] = A0VT
                Return (PKG)
            }
            Method (_BTP, 1, NotSerialized) { }
        }

        Device (BAT1)
        {
            Name (_HID, EisaId ("PNP0C0A"))
            Name (_UID, 1)
            Method (_STA, 0, NotSerialized) { If (A1AB) { Return (0) } Return (0x1F) }
            Method (_BIF, 0, Serialized)
            {
                Name (PKG, Package (13) {
                    1, 0, 0, 1, 0, 0, 0, 1, 1, "VM-BIF-1", "B1-0077", "LiP", "PELMORA" })
                PKG [1] = A1DC
                PKG [2] = A1FC
                PKG [4] = A1DV
                PKG [5] = A1DC / 10
                PKG [6] = A1DC / 20
                Return (PKG)
            }
            Method (_BST, 0, Serialized)
            {
                Name (PKG, Package (4) { 0, 0, 0, 0 })
                PKG [0] = A1SS
                PKG [1] = A1RT
                PKG [2] = A1RC
                PKG [3] = A1VT
                Return (PKG)
            }
        }

        Device (ADP1)
        {
            Name (_HID, "ACPI0003")
            Name (_UID, 0)
            Name (_PCL, Package (1) { \_SB })
            Method (_PSR, 0, NotSerialized) { Return (ADPS) }
        }

        /* A pulse on ISA IRQ 7 (pc-testdev's port 0x2007) runs _EVT. */
        Device (GED0)
        {
            Name (_HID, "ACPI0013")
            Name (_UID, 0)
            Name (_CRS, ResourceTemplate () {
                Interrupt (ResourceConsumer, Edge, ActiveHigh, Exclusive) { 7 }
            })
            Method (_EVT, 1, Serialized)
            {
                Local0 = NTFY
                NTFY = 0
                If (Local0 & 0x01) { Notify (BAT0, 0x80) }
                If (Local0 & 0x02) { Notify (BAT0, 0x81) }
                If (Local0 & 0x04) { Notify (BAT1, 0x80) }
                If (Local0 & 0x08) { Notify (BAT1, 0x81) }
                If (Local0 & 0x10) { Notify (ADP1, 0x80) }
            }
        }
    }
}
