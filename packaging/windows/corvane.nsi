; Corvane's Windows setup program, Corvane-Setup-<version>.exe, made by the Windows build:
;
;   makensis -DVERSION=<version> -DBINDIR=<folder of corvane.exe> -DOUTFILE=<setup program> corvane.nsi
;
; It installs the programs for all users under Program Files\Corvane, registers the service
; CorvaneService ("<folder>\corvane.exe" -service, automatic start, LocalSystem) and starts it, adds the
; Start-menu entry, the uninstall entry and the uninstaller. /S runs it without any page; with /RUN it
; starts the program once it is done (the update flow asks for both), through the shell, so that the
; program does not inherit the setup program's administrator rights. An update replaces the files of
; the running version: the service is stopped, and the program that started the update ends by itself
; right after, so the setup waits for the old program file to become free.

; A 64-bit setup program: the programs are 64-bit, and a 64-bit Windows need not run it through WoW64.
Target amd64-unicode
ManifestDPIAware true
; LogicLib leaves labels of its own unused.
!pragma warning disable 6012
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!ifndef VERSION
  !error "VERSION is not defined (makensis -DVERSION=...)"
!endif
!ifndef BINDIR
  !error "BINDIR is not defined (makensis -DBINDIR=...)"
!endif
!ifndef OUTFILE
  !define OUTFILE "Corvane-Setup-${VERSION}.exe"
!endif

!define PRODUCT "Corvane"
!define SERVICE "CorvaneService"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define SC '"$SYSDIR\sc.exe"'

Name "${PRODUCT}"
!ifdef ICON
  Icon "${ICON}"
  UninstallIcon "${ICON}"
!endif
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "LegalCopyright" "${PRODUCT} developers"
ShowInstDetails show
ShowUninstDetails show

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
  StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
FunctionEnd

Function un.onInit
  SetShellVarContext all
  ${If} ${RunningX64}
    SetRegView 64
  ${EndIf}
FunctionEnd

; Removes $0 (a path), waiting up to 60 s while a running program holds it; a file still held then is
; moved aside and removed at the next restart.
!macro RemoveWhenFree un
Function ${un}RemoveWhenFree
  StrCpy $1 0
  ${DoWhile} ${FileExists} "$0"
    ClearErrors
    Delete "$0"
    ${IfNot} ${Errors}
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 120
      DetailPrint "$0 is still in use; it is replaced now and removed at the next restart"
      Rename "$0" "$0.old"
      Delete /REBOOTOK "$0.old"
      ${Break}
    ${EndIf}
    Sleep 500
  ${Loop}
FunctionEnd
!macroend
!insertmacro RemoveWhenFree ""
!insertmacro RemoveWhenFree "un."

Section "Corvane"
  SetOutPath "$INSTDIR"

  ; An earlier version: its service stops, and its program files are taken out once they are free.
  nsExec::ExecToLog '${SC} stop ${SERVICE}'
  Pop $0
  StrCpy $0 "$INSTDIR\corvane.exe"
  Call RemoveWhenFree
  StrCpy $0 "$INSTDIR\corvane-sign.exe"
  Call RemoveWhenFree

  File "${BINDIR}\corvane.exe"
  File "${BINDIR}\corvane-sign.exe"
!if /FileExists "${BINDIR}\libopenh264.dll"
  StrCpy $0 "$INSTDIR\libopenh264.dll"
  Call RemoveWhenFree
  File "${BINDIR}\libopenh264.dll"
!endif
  FileOpen $2 "$INSTDIR\version.txt" w
  FileWrite $2 "${VERSION}"
  FileClose $2
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\corvane.exe" "" "$INSTDIR\corvane.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The service keeps its registration across updates (its command does not change with the version).
  nsExec::ExecToLog '${SC} query ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    nsExec::ExecToLog '${SC} create ${SERVICE} binPath= "\"$INSTDIR\corvane.exe\" -service" start= auto obj= LocalSystem DisplayName= "${PRODUCT}"'
    Pop $0
    ${If} $0 != 0
      DetailPrint "the service ${SERVICE} could not be registered (sc: $0)"
      SetErrorLevel 3
    ${EndIf}
  ${EndIf}
  nsExec::ExecToLog '${SC} start ${SERVICE}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "the service ${SERVICE} did not start (sc: $0)"
  ${EndIf}

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RUN" $R1
  ${IfNot} ${Errors}
    ; Not from this elevated process: the shell starts it with the user's ordinary rights.
    Exec '"$WINDIR\explorer.exe" "$INSTDIR\corvane.exe"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  nsExec::ExecToLog '${SC} stop ${SERVICE}'
  Pop $0
  nsExec::ExecToLog '${SC} delete ${SERVICE}'
  Pop $0

  StrCpy $0 "$INSTDIR\corvane.exe"
  Call un.RemoveWhenFree
  StrCpy $0 "$INSTDIR\corvane-sign.exe"
  Call un.RemoveWhenFree
  StrCpy $0 "$INSTDIR\libopenh264.dll"
  Call un.RemoveWhenFree
  ; The service's agent kept its settings, address and logs beside the program; with corvane.exe free,
  ; neither the service nor its agent runs any more. The users' own data folders stay.
  RMDir /r "$INSTDIR\data"
  Delete "$INSTDIR\version.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
