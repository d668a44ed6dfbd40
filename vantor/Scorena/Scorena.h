// vantor.Scorena: scoring enhanced speech against clean references.
#pragma once
