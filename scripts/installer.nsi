; The Windows installer (scripts/package builds it with makensis): the programs, the README and
; the operator's guide under Program Files; a working folder in the operator's Documents with the
; example config.json, never overwriting one already there; Start-menu shortcuts. The uninstaller
; removes the programs and the shortcuts and leaves the working folder: the records are the
; operator's. /S installs and uninstalls silently.
;   makensis -DVERSION=<version> -DSTAGE=<folder with the files> -DOUTFILE=<installer.exe> installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"

!define PRODUCT "Kalmeno DezovaZeziza"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KalmenoDezovaZeziza"
!define WORK_FOLDER "$DOCUMENTS\Kalmeno"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; Program Files is writable by administrators only; nothing else needs more rights.
RequestExecutionLevel admin
ShowInstDetails show

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

Section "${PRODUCT}"
  SetOutPath "$INSTDIR"
  File "${STAGE}\dezovazeziza.exe"
  File "${STAGE}\kalmeno-report.exe"
  File "${STAGE}\kalmeno-sim.exe"
  File "${STAGE}\README.md"
  File "${STAGE}\guide-ru.html"
  File "${STAGE}\config.json"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The operator's own folder and Start menu, also when an administrator's rights were asked for.
  SetShellVarContext current
  CreateDirectory "${WORK_FOLDER}"
  IfFileExists "${WORK_FOLDER}\config.json" keep_config
    CopyFiles /SILENT "$INSTDIR\config.json" "${WORK_FOLDER}\config.json"
  keep_config:

  ; Shortcuts start in the working folder: the logger reads config.json and writes results there.
  SetOutPath "${WORK_FOLDER}"
  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\dezovazeziza.exe"
  CreateShortCut "${MENU_FOLDER}\Книги Excel из результатов.lnk" "$INSTDIR\kalmeno-report.exe"
  CreateShortCut "${MENU_FOLDER}\Настройки (config.json).lnk" "$WINDIR\notepad.exe" '"${WORK_FOLDER}\config.json"'
  CreateShortCut "${MENU_FOLDER}\Папка с результатами.lnk" "${WORK_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\Руководство оператора.lnk" "$INSTDIR\guide-ru.html"
  CreateShortCut "${MENU_FOLDER}\Удалить ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Тарвелон"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\dezovazeziza.exe"
  Delete "$INSTDIR\kalmeno-report.exe"
  Delete "$INSTDIR\kalmeno-sim.exe"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\guide-ru.html"
  Delete "$INSTDIR\config.json"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  SetShellVarContext current
  RMDir /r "${MENU_FOLDER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; ${WORK_FOLDER} stays, with config.json and every results file in it.
SectionEnd
