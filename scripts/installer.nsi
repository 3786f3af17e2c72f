; The Windows installer (scripts/package builds it with makensis): the programs, the README and
; the operator's guide under Program Files; a working folder in the operator's Documents with the
; example config.json, never overwriting one already there; Start-menu shortcuts. The uninstaller
; removes the programs and the shortcuts and leaves the working folder: the records are the
; operator's. /S installs and uninstalls silently.
; An optional page, «Запись без оператора», adds a shortcut that records with --keep-recording and
; the protocol, the unit (or the units of several modules on one line), the period and, if asked,
; the fixed rate chosen there, and if asked the same shortcut in the Startup folder.
; The choice is remembered, so that installing again (an update) keeps it unless it is changed.
; A silent install makes the same choice with /PROTOCOL=tcp|rtu /UNIT=N[,N...] /PERIOD=S, or
; /LINKS[=NAME,...] for the links of config.json (any of them asks for the shortcut), /FIXEDRATE and
; /STARTUP, or drops it with /NOUNATTENDED; values that do not fit end it with exit code 2.
;   makensis -DVERSION=<version> -DSTAGE=<folder with the files> -DOUTFILE=<installer.exe>
;            -DRANGES=<installer-ranges.nsh of the Windows build> installer.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "StrFunc.nsh"
${StrStr}
; The ranges the logger accepts, made by CMake from the one definition in CMakeLists.txt.
!include "${RANGES}"

!define PRODUCT "Kalmeno DezovaZeziza"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KalmenoDezovaZeziza"
!define WORK_FOLDER "$DOCUMENTS\Kalmeno"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"
!define UNATTENDED_SHORTCUT "${MENU_FOLDER}\Запись без оператора.lnk"
!define STARTUP_SHORTCUT "$SMSTARTUP\${PRODUCT}, запись без оператора.lnk"
!define CHOICE_KEY "Software\Kalmeno\DezovaZeziza"

; The «Запись без оператора» choice: wanted (1 or 0), its options, and the Startup copy (1 or 0).
Var unattended
Var unattended_protocol
Var unattended_unit
Var unattended_period
Var unattended_fixed_rate
Var unattended_startup
Var unattended_box
Var protocol_list
Var unit_field
Var period_field
Var fixed_rate_box
Var startup_box

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; Program Files is writable by administrators only; nothing else needs more rights.
RequestExecutionLevel admin
ShowInstDetails show

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
Page custom ShowUnattendedPage LeaveUnattendedPage
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

;; A whole decimal number from $1 to $2 without leading zeros in $0? $R8 is 1 if so, else 0.
Function IsWholeNumberInRange
  StrCpy $R8 0
  IntOp $R7 $0 + 0
  ${If} "$R7" == "$0"
  ${AndIf} $R7 >= $1
  ${AndIf} $R7 <= $2
    StrCpy $R8 1
  ${EndIf}
FunctionEnd

;; A list of Modbus IDs in $0, "1,2,5": each a whole number from UNIT_ID_MIN to UNIT_ID_MAX without
;; leading zeros, none twice, at most UNITS_MAX of them? $R8 is 1 if so, else 0.
Function IsUnitList
  StrCpy $R8 0
  StrCpy $R6 $0
  StrCpy $R5 ","
  StrCpy $R4 0
  next_id:
    StrCpy $R3 ""
    next_character:
      StrCpy $R2 $R6 1
      StrCpy $R6 $R6 "" 1
      StrCmp $R2 "," id_read
      StrCmp $R2 "" id_read
      StrCpy $R3 "$R3$R2"
      Goto next_character
    id_read:
    Push $0
    Push $1
    Push $2
    StrCpy $0 $R3
    StrCpy $1 ${UNIT_ID_MIN}
    StrCpy $2 ${UNIT_ID_MAX}
    Call IsWholeNumberInRange
    Pop $2
    Pop $1
    Pop $0
    ${If} $R8 != 1
      Return
    ${EndIf}
    StrCpy $R8 0
    ${StrStr} $R1 $R5 ",$R3,"
    ${If} $R1 != ""
      Return
    ${EndIf}
    StrCpy $R5 "$R5$R3,"
    IntOp $R4 $R4 + 1
    StrCmp $R2 "," next_id
  ${If} $R4 <= ${UNITS_MAX}
    StrCpy $R8 1
  ${EndIf}
FunctionEnd

;; Names of links of config.json in $0, "boiler,line2", or none for every link: each of 1 to 32
;; latin letters, digits, "_" and "-", none twice? $R8 is 1 if so, else 0.
Function IsLinkList
  StrCpy $R8 1
  StrCmp $0 "" 0 +2
  Return
  StrCpy $R8 0
  StrCpy $R6 $0
  StrCpy $R5 ","
  next_name:
    StrCpy $R3 ""
    next_letter:
      StrCpy $R2 $R6 1
      StrCpy $R6 $R6 "" 1
      StrCmp $R2 "," name_read
      StrCmp $R2 "" name_read
      ${StrStr} $R1 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-" $R2
      ${If} $R1 == ""
        Return
      ${EndIf}
      StrCpy $R3 "$R3$R2"
      Goto next_letter
    name_read:
    StrLen $R1 $R3
    ${If} $R1 < 1
    ${OrIf} $R1 > 32
      Return
    ${EndIf}
    ${StrStr} $R1 $R5 ",$R3,"
    ${If} $R1 != ""
      Return
    ${EndIf}
    StrCpy $R5 "$R5$R3,"
    StrCmp $R2 "," next_name
  StrCpy $R8 1
FunctionEnd

; Checks the choice; $R9 is the Russian message of what does not fit, or empty.
Function CheckUnattendedChoice
  StrCpy $R9 ""
  ${If} $unattended != 1
    Return
  ${EndIf}
  ; S!= compares exactly: the logger takes "tcp" and "rtu" in lower case only; "links" records the
  ; links of config.json, and the field of Modbus IDs names them (empty: every one).
  ${If} $unattended_protocol S!= "tcp"
  ${AndIf} $unattended_protocol S!= "rtu"
  ${AndIf} $unattended_protocol S!= "links"
    StrCpy $R9 "Протокол: допустимо tcp, rtu или links, указано «$unattended_protocol»."
    Return
  ${EndIf}
  StrCpy $0 $unattended_unit
  ${If} $unattended_protocol S== "links"
    Call IsLinkList
    ${If} $R8 != 1
      StrCpy $R9 "Связи: имена из раздела links в config.json через запятую (латинские буквы, цифры, «_» и «-», до 32 знаков, без повторов) или ничего для всех связей, указано «$unattended_unit»."
      Return
    ${EndIf}
  ${Else}
    Call IsUnitList
  ${EndIf}
  ${If} $R8 != 1
    StrCpy $R9 "Modbus ID: целые числа от ${UNIT_ID_MIN} до ${UNIT_ID_MAX} через запятую, без повторов, не больше ${UNITS_MAX}, указано «$unattended_unit»."
    Return
  ${EndIf}
  StrCpy $0 $unattended_period
  StrCpy $1 0
  StrCpy $2 ${PERIOD_MAX}
  Call IsWholeNumberInRange
  ${If} $R8 != 1
    StrCpy $R9 "Период опроса: должно быть целым числом секунд от 0 до ${PERIOD_MAX}, указано «$unattended_period»."
    Return
  ${EndIf}
  ${If} $unattended_fixed_rate == 1
  ${AndIf} $unattended_period == 0
    StrCpy $R9 "Циклам по сетке времени нужен период опроса от 1 с."
  ${EndIf}
FunctionEnd

; Off at the first install; then as chosen last time. A silent install takes a new choice from its
; parameters.
Function .onInit
  StrCpy $unattended 0
  StrCpy $unattended_protocol "tcp"
  StrCpy $unattended_unit 1
  StrCpy $unattended_period 1
  StrCpy $unattended_fixed_rate 0
  StrCpy $unattended_startup 0
  ReadRegStr $R1 HKCU "${CHOICE_KEY}" "Unattended"
  ${If} $R1 == 1
    StrCpy $unattended 1
    ReadRegStr $unattended_protocol HKCU "${CHOICE_KEY}" "Protocol"
    ReadRegStr $unattended_unit HKCU "${CHOICE_KEY}" "Unit"
    ReadRegStr $unattended_period HKCU "${CHOICE_KEY}" "Period"
    ReadRegStr $unattended_fixed_rate HKCU "${CHOICE_KEY}" "FixedRate"
    ${If} $unattended_fixed_rate != 1
      StrCpy $unattended_fixed_rate 0
    ${EndIf}
    ReadRegStr $unattended_startup HKCU "${CHOICE_KEY}" "Startup"
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PROTOCOL=" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_protocol $R1
    StrCpy $unattended 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/UNIT=" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_unit $R1
    StrCpy $unattended 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/PERIOD=" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_period $R1
    StrCpy $unattended 1
  ${EndIf}
  ; /LINKS records every link of config.json, /LINKS=a,b those named.
  ClearErrors
  ${GetOptions} $R0 "/LINKS" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_protocol "links"
    StrCpy $unattended_unit ""
    StrCpy $R2 $R1 1
    ${If} $R2 == "="
      StrCpy $unattended_unit $R1 "" 1
    ${EndIf}
    StrCpy $unattended 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/FIXEDRATE" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_fixed_rate 1
    StrCpy $unattended 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/STARTUP" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended_startup 1
    StrCpy $unattended 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOUNATTENDED" $R1
  ${IfNot} ${Errors}
    StrCpy $unattended 0
    StrCpy $unattended_startup 0
  ${EndIf}
  Call CheckUnattendedChoice
  ${If} $R9 != ""
  ${AndIf} ${Silent}
    SetErrorLevel 2
    Abort
  ${EndIf}
FunctionEnd

Function ShowUnattendedPage
  !insertmacro MUI_HEADER_TEXT "Запись без оператора" "Ярлык, который сразу начинает запись и продолжает её после сбоев связи"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 40u "Ярлык «Запись без оператора» начинает запись без вопросов, с параметрами ниже. Если модуль перестал отвечать, программа каждые 10 с подключается снова и, когда он ответит, начинает новый файл результатов. Настройки связи и датчиков — в config.json в папке с результатами. Остановить запись: Ctrl+C в её окне."
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "Создать ярлык «Запись без оператора» в меню «Пуск»"
  Pop $unattended_box
  ${NSD_SetState} $unattended_box $unattended
  ${NSD_CreateLabel} 0 64u 110u 12u "Протокол (tcp, rtu или links):"
  Pop $0
  ${NSD_CreateDropList} 114u 62u 60u 40u ""
  Pop $protocol_list
  ${NSD_CB_AddString} $protocol_list "tcp"
  ${NSD_CB_AddString} $protocol_list "rtu"
  ${NSD_CB_AddString} $protocol_list "links"
  ${NSD_CB_SelectString} $protocol_list $unattended_protocol
  ${NSD_CreateLabel} 0 82u 110u 12u "Modbus ID (${UNIT_ID_MIN}–${UNIT_ID_MAX}):"
  Pop $0
  ${NSD_CreateText} 114u 80u 90u 12u $unattended_unit
  Pop $unit_field
  ${NSD_CreateLabel} 210u 78u 90u 20u "несколько — через запятую; для links — имена связей или пусто"
  Pop $0
  ${NSD_CreateLabel} 0 100u 110u 12u "Период опроса, с:"
  Pop $0
  ${NSD_CreateNumber} 114u 98u 60u 12u $unattended_period
  Pop $period_field
  ${NSD_CreateCheckbox} 0 114u 100% 12u "Циклы по сетке времени (период 10: в :00, :10, :20…), а не пауза после цикла"
  Pop $fixed_rate_box
  ${NSD_SetState} $fixed_rate_box $unattended_fixed_rate
  ${NSD_CreateCheckbox} 0 128u 100% 20u "Также в папке «Автозагрузка»: запись возобновится сама после перезагрузки и входа в Windows"
  Pop $startup_box
  ${NSD_SetState} $startup_box $unattended_startup
  ${NSD_OnClick} $startup_box TickStartMenuWithStartup
  nsDialogs::Show
FunctionEnd

; The Startup shortcut is a copy of the Start-menu one: ticking it ticks that one too, as it is made.
Function TickStartMenuWithStartup
  Pop $0
  ${NSD_GetState} $startup_box $0
  ${If} $0 == ${BST_CHECKED}
    ${NSD_Check} $unattended_box
  ${EndIf}
FunctionEnd

Function LeaveUnattendedPage
  ${NSD_GetState} $unattended_box $0
  ${NSD_GetState} $startup_box $1
  StrCpy $unattended 0
  StrCpy $unattended_startup 0
  ${If} $1 == ${BST_CHECKED}
    StrCpy $unattended_startup 1
    StrCpy $unattended 1
  ${EndIf}
  ${If} $0 == ${BST_CHECKED}
    StrCpy $unattended 1
  ${EndIf}
  ${NSD_GetText} $protocol_list $unattended_protocol
  ${NSD_GetText} $unit_field $unattended_unit
  ${NSD_GetText} $period_field $unattended_period
  ${NSD_GetState} $fixed_rate_box $0
  StrCpy $unattended_fixed_rate 0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $unattended_fixed_rate 1
  ${EndIf}
  Call CheckUnattendedChoice
  ${If} $R9 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $R9
    Abort
  ${EndIf}
FunctionEnd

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

  ; Recording without an operator, as chosen this time; an earlier choice's shortcuts go.
  Delete "${UNATTENDED_SHORTCUT}"
  Delete "${STARTUP_SHORTCUT}"
  ${If} $unattended == 1
    StrCpy $0 "--protocol $unattended_protocol --unit $unattended_unit --period $unattended_period"
    ${If} $unattended_protocol == "links"
      StrCpy $0 "--links $unattended_unit --period $unattended_period"
      ${If} $unattended_unit == ""
        StrCpy $0 "--links --period $unattended_period"
      ${EndIf}
    ${EndIf}
    ${If} $unattended_fixed_rate == 1
      StrCpy $0 "$0 --fixed-rate"
    ${EndIf}
    StrCpy $0 "$0 --keep-recording"
    CreateShortCut "${UNATTENDED_SHORTCUT}" "$INSTDIR\dezovazeziza.exe" $0
    ${If} $unattended_startup == 1
      CreateDirectory "$SMSTARTUP"
      CreateShortCut "${STARTUP_SHORTCUT}" "$INSTDIR\dezovazeziza.exe" $0
    ${EndIf}
  ${EndIf}
  WriteRegStr HKCU "${CHOICE_KEY}" "Unattended" $unattended
  WriteRegStr HKCU "${CHOICE_KEY}" "Protocol" $unattended_protocol
  WriteRegStr HKCU "${CHOICE_KEY}" "Unit" $unattended_unit
  WriteRegStr HKCU "${CHOICE_KEY}" "Period" $unattended_period
  WriteRegStr HKCU "${CHOICE_KEY}" "FixedRate" $unattended_fixed_rate
  WriteRegStr HKCU "${CHOICE_KEY}" "Startup" $unattended_startup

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
  Delete "${STARTUP_SHORTCUT}"
  DeleteRegKey HKCU "${CHOICE_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Kalmeno"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; ${WORK_FOLDER} stays, with config.json and every results file in it.
SectionEnd
