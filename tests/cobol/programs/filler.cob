      *> filler: writes records of consecutive ids until a WRITE does not
      *> succeed, with OPEN OUTPUT (a new file) or, given "io", OPEN I-O.
      *> Arguments: output|io, first id, number of records. Displays the
      *> OPEN status, the first WRITE that failed, the number of records
      *> acknowledged with 00 or 02 and the CLOSE status.
       IDENTIFICATION DIVISION.
       PROGRAM-ID. filler.
       ENVIRONMENT DIVISION.
       INPUT-OUTPUT SECTION.
       FILE-CONTROL.
           SELECT F ASSIGN TO "fill.dat"
               ORGANIZATION INDEXED ACCESS DYNAMIC
               RECORD KEY IS F-ID
               ALTERNATE RECORD KEY IS F-GROUP WITH DUPLICATES
               FILE STATUS IS FS.
       DATA DIVISION.
       FILE SECTION.
       FD F.
       01 R.
          05 F-ID    PIC 9(8).
          05 F-GROUP PIC 9(4).
          05 F-REST  PIC X(48).
       WORKING-STORAGE SECTION.
       01 FS       PIC XX.
       01 OPEN-ARG PIC X(8).
       01 NUM-ARG  PIC X(12).
       01 FIRST-ID PIC 9(8) VALUE 1.
       01 TOTAL    PIC 9(8) VALUE 1000.
       01 N        PIC 9(8) VALUE 0.
       01 DONE     PIC 9(8) VALUE 0.
       PROCEDURE DIVISION.
           ACCEPT OPEN-ARG FROM ARGUMENT-VALUE
           ACCEPT NUM-ARG FROM ARGUMENT-VALUE
           MOVE FUNCTION NUMVAL(NUM-ARG) TO FIRST-ID
           ACCEPT NUM-ARG FROM ARGUMENT-VALUE
           MOVE FUNCTION NUMVAL(NUM-ARG) TO TOTAL
           IF OPEN-ARG = "io"
               OPEN I-O F
           ELSE
               OPEN OUTPUT F
           END-IF
           DISPLAY "open " FS
           IF FS NOT = "00"
               STOP RUN
           END-IF
           PERFORM VARYING N FROM 0 BY 1 UNTIL N >= TOTAL
               COMPUTE F-ID = FIRST-ID + N
               COMPUTE F-GROUP = FUNCTION MOD(F-ID, 977)
               MOVE ALL "x" TO F-REST
               WRITE R
               IF FS(1:1) NOT = "0"
                   DISPLAY "write " F-ID " " FS
                   EXIT PERFORM
               END-IF
               ADD 1 TO DONE
           END-PERFORM
           DISPLAY "acknowledged " DONE
           CLOSE F
           DISPLAY "close " FS
           STOP RUN.
