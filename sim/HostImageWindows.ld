/* Added to the default link of kestrune-sim.exe (INSERT keeps the rest of the default
   script). The real host is not relocatable, and its world store sits at 0x14FE91CB8 from
   an image base of 0x140000000; the sim reproduces that: .kwslot holds HostPublishWorld
   with the store at offset 0xCB8, and .kwgap, uninitialised, fills the addresses between
   the usual sections and .kwslot so that the sections follow each other without a hole.
   Inside a section a plain number counts from the section's start, hence ABSOLUTE. */
SECTIONS
{
  .kwgap BLOCK(__section_alignment__) :
  {
    *(.kwgap)
    . += ABSOLUTE(0x14FE91000) - ABSOLUTE(.);
  }
  .kwslot 0x14FE91000 :
  {
    *(.kwslot)
  }
}
INSERT AFTER .reloc;
