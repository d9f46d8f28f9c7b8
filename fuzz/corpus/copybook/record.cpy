       01 CUST-REC.
          05 CUST-ID PIC 9(6).
          05 NAME PIC X(20).
          05 BAL PIC S9(7)V99 COMP-3.
          05 T OCCURS 1 TO 3 DEPENDING ON CUST-ID.
             10 A PIC X.
